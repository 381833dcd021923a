#include "pages/pages.hpp"

namespace velmarin::pages {

const std::string_view ROOT_PAGE = "<!DOCTYPE html>\n<html lang=\"sk\"></html>\n";
const std::string_view M_SK8_PAGE = "<!DOCTYPE html>\n<html lang=\"sk\"></html>\n";
const std::string_view M_EN8_PAGE = "<!DOCTYPE html>\n<html lang=\"en\"></html>\n";
const std::string_view SK8_PAGE = "<!DOCTYPE html>\n<html lang=\"sk\"></html>\n";
const std::string_view EN8_PAGE = "<!DOCTYPE html>\n<html lang=\"sk\"></html>\n";

}  // namespace velmarin::pages
