#include "base/log.h"

int main() {
  lorewell::log::Error().Msg("syncer: synchronisation is not available yet");
  return 1;
}
