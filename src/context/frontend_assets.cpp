/*
 * Serves the embedded front-end files from a build-time perfect-hash table whose slots each hold a
 * key and a brotli stream. frontend_assets binds the generated slot array and seed. get hashes a
 * key to one slot, compares the stored key, and decodes the stream anew on each call. for_each
 * decodes every non-empty slot in slot order.
 */
#include "context/frontend_assets.hpp"

#include <brotli/decode.h>

#include <memory>

#include "context/asset_hash.hpp"
#include "context/generated_assets.hpp"

namespace velmora::context {

Result<std::vector<std::uint8_t>> brotli_decode(std::span<const std::uint8_t> stream) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!state) return fail("brotli decoder: out of memory");
  std::vector<std::uint8_t> out;
  const std::uint8_t* next_in = stream.data();
  std::size_t avail_in = stream.size();
  // Output is produced in 64 KiB chunks on the stack, and each pass offers the whole buffer again.
  std::uint8_t buffer[65536];
  while (true) {
    std::uint8_t* next_out = buffer;
    std::size_t avail_out = sizeof buffer;
    BrotliDecoderResult r =
        BrotliDecoderDecompressStream(state.get(), &avail_in, &next_in, &avail_out, &next_out, nullptr);
    // Appends before inspecting the result, so bytes produced by the final, successful pass are
    // kept.
    out.insert(out.end(), buffer, next_out);
    switch (r) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        // A complete stream followed by extra bytes is rejected.
        if (avail_in != 0) return fail("brotli decoder: data after the end of the stream");
        return out;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT: continue;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT: return fail("brotli decoder: unexpected end of input");
      case BROTLI_DECODER_RESULT_ERROR:
        return fail(std::string("brotli decoder: ") + BrotliDecoderErrorString(BrotliDecoderGetErrorCode(state.get())));
    }
  }
}

Result<std::optional<std::vector<std::uint8_t>>> FrontendAssets::get(std::string_view key) const {
  if (slots.empty()) return std::nullopt;
  // Masking with size − 1 relies on the slot count being a power of two; with 8 slots, the low
  // three bits of the hash pick the slot.
  const AssetEntry& entry = slots[asset_key_hash(key, seed) & (slots.size() - 1)];
  // Each stored key has its own slot, but an absent key can land on any slot, so the stored key
  // must match exactly; empty keys mark unused slots.
  if (entry.key.empty() || entry.key != key) return std::nullopt;
  return TRY(brotli_decode(entry.stored));
}

void FrontendAssets::for_each(
    const std::function<void(std::string_view key, Result<std::vector<std::uint8_t>>)>& fn) const {
  for (const AssetEntry& entry : slots)
    if (!entry.key.empty()) fn(entry.key, brotli_decode(entry.stored));
}

std::optional<std::vector<std::string>> FrontendAssets::csp_hashes(std::string_view) const { return std::nullopt; }

FrontendAssets frontend_assets() {
  FrontendAssets assets;
  assets.slots = std::span(generated::kAssetSlots, generated::kAssetSlotCount);
  assets.seed = generated::kAssetSeed;
  return assets;
}

}  // namespace velmora::context
