#pragma once

// A made-up front end the size of the shipped one (2,499 files, about 20 MiB: the application's
// chunks, styles and fonts, and the diagram editor's scripts, images and resources), so that
// serving can be measured at full size while the build packs only today's front end.

#include <vector>

#include "owned_pack.h"

namespace tavrel::bench {

// The same files on every call: the content comes from a fixed seed.
std::vector<testing::OwnedPack::File> synthetic_front_end();

}  // namespace tavrel::bench
