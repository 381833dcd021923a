#include "pages/pages.hpp"

namespace velmarin::pages {
namespace {

// The documents' bytes, generated at build time from the .html files beside this file.
#include "pages_data.inc"

}  // namespace

constinit const std::string_view ROOT_PAGE{ROOT_PAGE_BYTES, sizeof ROOT_PAGE_BYTES};
constinit const std::string_view M_SK8_PAGE{M_SK8_PAGE_BYTES, sizeof M_SK8_PAGE_BYTES};
constinit const std::string_view M_EN8_PAGE{M_EN8_PAGE_BYTES, sizeof M_EN8_PAGE_BYTES};
constinit const std::string_view SK8_PAGE{SK8_PAGE_BYTES, sizeof SK8_PAGE_BYTES};
constinit const std::string_view EN8_PAGE{EN8_PAGE_BYTES, sizeof EN8_PAGE_BYTES};

}  // namespace velmarin::pages
