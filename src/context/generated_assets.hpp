#pragma once
// Tables written at build time by the asset packer (see pack_assets/).

#include <cstddef>
#include <cstdint>

#include "context/frontend_assets.hpp"

namespace velmora::context::generated {

// Empty slots have an empty key.
extern const AssetEntry kAssetSlots[];
extern const std::size_t kAssetSlotCount;  // a power of two
extern const std::uint64_t kAssetSeed;

// The first image of the icon file, decoded: rows top to bottom, RGBA.
extern const std::uint8_t kDefaultIconRgba[];
extern const std::uint32_t kDefaultIconWidth;
extern const std::uint32_t kDefaultIconHeight;

}  // namespace velmora::context::generated
