/*
 * Wrap prepends the context to the cause's text, adding no separator, and keeps its own copy of
 * the cause.
 */
#include "utils/error.h"

namespace utils {

Error Error::Wrap(std::string context, const Error& cause) {
  Error e(std::move(context) + cause.What());
  e.cause_ = std::make_shared<const Error>(cause);
  return e;
}

}  // namespace utils
