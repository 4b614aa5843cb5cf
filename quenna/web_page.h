// The live page, compiled in from quenna/web/page.html.
#pragma once

#include <string_view>

namespace quenna {

std::string_view web_page_text();

}  // namespace quenna
