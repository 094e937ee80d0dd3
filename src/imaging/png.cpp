// PNG through libpng, with explicit user limits and chunk caps. Library errors
// leave by longjmp back into run_decode, whose frame holds nothing that needs
// destroying.
#include <png.h>

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <new>

#include "imaging/codecs.h"

namespace halm::imaging::detail {

namespace {

constexpr png_uint_32 kUserMaxSide = 1000000;        // libpng's own default, stated here on purpose
constexpr png_alloc_size_t kChunkMallocMax = 8u << 20;  // ancillary chunks (text, ICC) up to 8 MiB
constexpr png_uint_32 kChunkCacheMax = 1000;           // at most this many ancillary chunks

// Lives in decode_png, above the jump, so the message is still readable after run_decode has been
// left.
struct State {
  Source* src;
  char message[256];
};

// Copies the text before jumping, because it may sit in a buffer of the frames being abandoned;
// longer texts are cut to 255 characters.
[[noreturn]] void on_error(png_structp png, png_const_charp msg) {
  auto* st = static_cast<State*>(png_get_error_ptr(png));
  std::snprintf(st->message, sizeof st->message, "%s", msg ? msg : "PNG decoder failed");
  png_longjmp(png, 1);
}

void on_warning(png_structp, png_const_charp) {}

// libpng expects exactly len bytes and has no way to be told of fewer, so short reads are
// repeated, and an error or end of file leaves through png_error.
void on_read(png_structp png, png_bytep data, png_size_t len) {
  auto* st = static_cast<State*>(png_get_io_ptr(png));
  std::size_t got = 0;
  while (got < len) {
    auto n = st->src->read(data + got, len - got);
    if (n < 0) png_error(png, "read error");
    if (n == 0) png_error(png, "unexpected end of file");
    got += static_cast<std::size_t>(n);
  }
}

struct Job {
  State* state;
  const DecodeOptions* opts;
  Decoded* out;
  std::optional<DecodeError>* refusal;
};

// 0 on success; 1 when the library failed; 2 when refused by the size check.
int run_decode(Job& job, png_structp png, png_infop info) {
  // Must precede the other libpng calls here, since each error in them jumps to this point.
  if (setjmp(png_jmpbuf(png))) return 1;
  png_set_user_limits(png, kUserMaxSide, kUserMaxSide);
  png_set_chunk_malloc_max(png, kChunkMallocMax);
  png_set_chunk_cache_max(png, kChunkCacheMax);
  png_set_read_fn(png, job.state, on_read);
  png_read_info(png, info);
  png_uint_32 w = 0, h = 0;
  int depth = 0, color = 0, interlace = 0;
  png_get_IHDR(png, info, &w, &h, &depth, &color, &interlace, nullptr, nullptr);
  *job.refusal = check_pixel_cap(w, h, *job.opts);
  // Refused before any pixels are allocated. The code differs from 1 because the reason is in
  // refusal, not in the state's message.
  if (*job.refusal) return 2;

  // These transforms bring every colour type to 8-bit RGB or RGBA. A 2-bit grey image with a tRNS
  // chunk, for example, is widened to 8 bits, gains alpha and has its grey tripled, giving 4
  // channels.
  if (color == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
  if (color == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand_gray_1_2_4_to_8(png);
  if (png_get_valid(png, info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(png);
  if (depth == 16) png_set_strip_16(png);
  if (color == PNG_COLOR_TYPE_GRAY || color == PNG_COLOR_TYPE_GRAY_ALPHA) png_set_gray_to_rgb(png);
  // Must be requested before the update below; gives 7 passes for an interlaced file and 1
  // otherwise.
  int passes = png_set_interlace_handling(png);
  // From here on the channel count and row size describe the transformed rows, not the stored
  // ones.
  png_read_update_info(png, info);

  Image& img = job.out->image;
  img.width = w;
  img.height = h;
  img.channels = png_get_channels(png, info) == 4 ? 4 : 3;
  // png_read_row writes this many bytes into a row of img, so a mismatch with the stride would run
  // past the row.
  if (png_get_rowbytes(png, info) != img.stride()) png_error(png, "unexpected row layout");
  img.pixels.resize(img.stride() * h);
  job.out->width = w;
  job.out->height = h;
  // Each pass goes over the same rows again, because libpng fills in only that pass's pixels and
  // relies on the earlier ones still being there.
  for (int pass = 0; pass < passes; ++pass)
    for (png_uint_32 y = 0; y < h; ++y) png_read_row(png, img.row(y), nullptr);
  return 0;
}

}  // namespace

DecodeResult decode_png(Source& src, const DecodeOptions& opts) {
  State state{&src, {0}};
  Decoded out;
  std::optional<DecodeError> refusal;
  src.seek(0);
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &state, on_error, on_warning);
  if (!png) return corrupt("out of memory");
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    return corrupt("out of memory");
  }
  Job job{&state, &opts, &out, &refusal};
  int rc;
  try {
    // Growing the pixel vector can throw; that is turned into the same result as a library failure
    // so that the cleanup below still runs.
    rc = run_decode(job, png, info);
  } catch (const std::bad_alloc&) {
    std::snprintf(state.message, sizeof state.message, "out of memory");
    rc = 1;
  }
  // Reached on success, failure and refusal alike, so the library's structs are freed before any
  // of the three returns.
  png_destroy_read_struct(&png, &info, nullptr);
  if (rc == 1) return corrupt(std::string(state.message[0] ? state.message : "PNG decoder failed"));
  if (rc == 2) return std::unexpected(std::move(*refusal));
  return out;
}

}  // namespace halm::imaging::detail
