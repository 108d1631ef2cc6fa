// The process's own figures under their customary names (process_*), read from /proc at each
// scrape.
#pragma once

#include <vector>

#include <prometheus/metric_family.h>

namespace tarvel::metrics {

std::vector<prometheus::MetricFamily> CollectProcess();

}  // namespace tarvel::metrics
