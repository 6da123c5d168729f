// vesk::Chunk lives in the public header: the host frees the chunks the engine gives it.
#pragma once

#include "vesk/chunk.h"
