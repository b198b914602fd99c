/*
 * Turns a caught exception into a command's error text; types derived from std::bad_alloc count as
 * memory exhaustion too.
 */
#include "app/fault_text.h"

#include <new>

namespace talvor::app {

std::string fault_text(const std::exception& fault, std::string_view otherwise) {
  if (dynamic_cast<const std::bad_alloc*>(&fault) != nullptr) return "out of memory";
  std::string text = fault.what();
  return text.empty() ? std::string(otherwise) : text;
}

}  // namespace talvor::app
