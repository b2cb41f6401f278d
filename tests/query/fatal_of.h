// Runs a step as a verb does, under an error layer, and gives the number
// of the fatal error it raised (0 when it raised none).
#pragma once

#include "velmora/errlayer.h"
#include "velmora/errors.h"

template <typename F> int fatal_of(F &&step) {
  try {
    velmora::ErrorLayer layer(LAYER_VERB);
    step();
  } catch (const velmora::FatalError &e) {
    return e.msgno();
  }
  return 0;
}
