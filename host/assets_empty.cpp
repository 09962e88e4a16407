// Builds without the shell (tests of the logic alone) embed no front end: the
// table is empty, so every request answers the "asset not found" fallback.
#include "host/assets.hpp"

namespace nimbolane::host {

const AssetTable& embedded_assets() {
  static const AssetTable table(nullptr, 0, nullptr, 0);
  return table;
}

}  // namespace nimbolane::host
