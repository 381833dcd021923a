#pragma once

#include <string_view>

namespace velmarin::pages {

/// The five page documents, UTF-8 HTML compiled into the program.
extern const std::string_view ROOT_PAGE;
extern const std::string_view M_SK8_PAGE;
extern const std::string_view M_EN8_PAGE;
extern const std::string_view SK8_PAGE;
extern const std::string_view EN8_PAGE;

}  // namespace velmarin::pages
