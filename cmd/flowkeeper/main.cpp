#include "base/log.h"

int main() {
  lorewell::log::Error().Msg("flowkeeper: synchronisation is not available yet");
  return 1;
}
