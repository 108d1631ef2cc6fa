-- Prints one machine-readable line after wrk's own report, so the numbers need no unit parsing.
-- WRK_METHOD in the environment replaces GET (HEAD needs a body-less answer: wrk 4.1 waits for
-- Content-Length bytes after a HEAD answer).
local method = os.getenv("WRK_METHOD")
if method and method ~= "" then wrk.method = method end

done = function(summary, latency, requests)
  local e = summary.errors
  io.write(string.format(
    "RESULT duration_us=%d requests=%d bytes=%d p50_us=%d p99_us=%d " ..
    "err_connect=%d err_read=%d err_write=%d err_status=%d err_timeout=%d\n",
    summary.duration, summary.requests, summary.bytes,
    latency:percentile(50), latency:percentile(99),
    e.connect, e.read, e.write, e.status, e.timeout))
end
