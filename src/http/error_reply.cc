/*
 * Sends a short text answer through the writer's three steps in order, stopping at the first that
 * reports an error.
 */
#include <string>

#include "http/handler.h"

namespace tarvel::http {

boost::asio::awaitable<void> ReplyError(ResponseWriter& w, std::string_view message, int status) {
  Header& h = w.header();
  h.Del("Content-Length");
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  std::string body(message);
  body += '\n';
  // The length counts the added line feed: "no" announces 3.
  if (co_await w.WriteHeader(status, static_cast<std::int64_t>(body.size()))) co_return;
  if (co_await w.Write(body)) co_return;
  co_await w.Finish();
}

}  // namespace tarvel::http
