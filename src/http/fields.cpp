/*
 * Finds a field by linear scan; the returned view points into `fields`, which must outlive it
 * unchanged.
 */
#include "http/fields.hpp"

namespace velmarin::http {

std::optional<std::string_view> find_field(const HeaderFields& fields,
                                           std::string_view name) noexcept {
  for (const auto& field : fields) {
    if (iequals(field.name, name)) return std::string_view(field.value);
  }
  return std::nullopt;
}

}  // namespace velmarin::http
