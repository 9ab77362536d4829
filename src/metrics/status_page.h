// The status page: one self-contained HTML document (its styles and script inline, nothing
// fetched from elsewhere) that reads /status.json from the same listener every few seconds and
// draws the figures and charts itself on <canvas>.
#pragma once

#include <string_view>

namespace dvnt::metrics {

std::string_view StatusPageHtml();

}  // namespace dvnt::metrics
