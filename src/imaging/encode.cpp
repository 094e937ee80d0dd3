// Encoders. libjpeg errors leave by longjmp back into run_encode, whose frame
// holds nothing that needs destroying; the output vector grows only in the
// destination callback, which turns a failed allocation into a library error.
#include "imaging/encode.h"

#include <cstring>
#include <new>

#include <webp/encode.h>

#include "imaging/jpeg_errors.h"

namespace halm::imaging {

namespace {

std::string webp_error_text(WebPEncodingError e) {
  switch (e) {
    case VP8_ENC_OK: return "ok";
    case VP8_ENC_ERROR_OUT_OF_MEMORY: return "out of memory";
    case VP8_ENC_ERROR_BITSTREAM_OUT_OF_MEMORY: return "out of memory while flushing bits";
    case VP8_ENC_ERROR_NULL_PARAMETER: return "null parameter";
    case VP8_ENC_ERROR_INVALID_CONFIGURATION: return "invalid configuration";
    case VP8_ENC_ERROR_BAD_DIMENSION: return "bad picture dimension";
    case VP8_ENC_ERROR_PARTITION0_OVERFLOW: return "partition 0 overflow";
    case VP8_ENC_ERROR_PARTITION_OVERFLOW: return "partition overflow";
    case VP8_ENC_ERROR_BAD_WRITE: return "bad write";
    case VP8_ENC_ERROR_FILE_TOO_BIG: return "file too big";
    case VP8_ENC_ERROR_USER_ABORT: return "user abort";
    case VP8_ENC_ERROR_LAST: break;
  }
  return "WebP encoder failed";
}

// Size of the staging buffer. encode_jpeg_baseline allocates exactly this much, and the three
// callbacks assume it, so they must all use the same constant.
constexpr std::size_t kChunk = 64 * 1024;

// The callbacks cast cinfo.dest back to this type, which works only while pub is the first member.
struct DestMgr {
  jpeg_destination_mgr pub;
  std::vector<std::uint8_t>* out;
  JOCTET* buf;
};

// Appends n staged bytes. An exception must not unwind through libjpeg's C frames, so it becomes
// false here, and the callers raise the library error once the handler has been left.
bool flush_to(DestMgr* d, std::size_t n) noexcept {
  try {
    d->out->insert(d->out->end(), d->buf, d->buf + n);
    return true;
  } catch (...) {
    return false;
  }
}

void dest_init(j_compress_ptr c) {
  auto* d = reinterpret_cast<DestMgr*>(c->dest);
  d->pub.next_output_byte = d->buf;
  d->pub.free_in_buffer = kChunk;
}

boolean dest_empty(j_compress_ptr c) {
  auto* d = reinterpret_cast<DestMgr*>(c->dest);
  // libjpeg calls this when the buffer is full and expects all of it to be written, whatever
  // free_in_buffer says.
  if (!flush_to(d, kChunk)) ERREXIT1(c, JERR_OUT_OF_MEMORY, 0);
  d->pub.next_output_byte = d->buf;
  d->pub.free_in_buffer = kChunk;
  return TRUE;
}

void dest_term(j_compress_ptr c) {
  auto* d = reinterpret_cast<DestMgr*>(c->dest);
  // The last chunk is usually partial: with 65000 bytes still free, 65536 - 65000 = 536 bytes are
  // appended.
  if (!flush_to(d, kChunk - d->pub.free_in_buffer)) ERREXIT1(c, JERR_OUT_OF_MEMORY, 0);
}

struct Job {
  const Image* img;
  int quality;
  std::vector<std::uint8_t>* out;
  JOCTET* buf;
  // Not touched for a 3-channel image, whose rows go to the library directly.
  std::uint8_t* rgb_row;  // one RGB row when the image has alpha
};

// Returns false when the library jumped out, with the text in err. cinfo and err belong to the
// caller so that they can still be destroyed and read afterwards; dest dies with this frame, so
// cinfo can only be destroyed after the return.
bool run_encode(Job& job, jpeg_compress_struct& cinfo, detail::JpegErrorMgr& err) {
  DestMgr dest;
  cinfo.err = detail::jpeg_errors(err);
  // The handlers and the jump target must be in place before the first library call, since
  // creating the compressor can already fail.
  if (setjmp(err.jump)) return false;
  jpeg_create_compress(&cinfo);
  std::memset(&dest, 0, sizeof dest);
  dest.pub.init_destination = dest_init;
  dest.pub.empty_output_buffer = dest_empty;
  dest.pub.term_destination = dest_term;
  dest.out = job.out;
  dest.buf = job.buf;
  cinfo.dest = &dest.pub;
  const Image& img = *job.img;
  cinfo.image_width = img.width;
  cinfo.image_height = img.height;
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  // Reads in_color_space, so that is set first; it also resets the tables and coding options, so
  // quality and the choices below must follow it.
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, job.quality, TRUE);  // TRUE: tables limited to baseline values
  cinfo.optimize_coding = FALSE;
  cinfo.dct_method = JDCT_ISLOW;
  jpeg_start_compress(&cinfo, TRUE);
  while (cinfo.next_scanline < cinfo.image_height) {
    const std::uint8_t* s = img.row(cinfo.next_scanline);
    JSAMPROW row;
    if (img.channels == 4) {
      for (std::uint32_t x = 0; x < img.width; ++x) {
        job.rgb_row[3 * x] = s[4 * x];
        job.rgb_row[3 * x + 1] = s[4 * x + 1];
        job.rgb_row[3 * x + 2] = s[4 * x + 2];
      }
      row = job.rgb_row;
    } else {
      // The library's row type is not const, but the compressor only reads the samples.
      row = const_cast<JSAMPROW>(s);
    }
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  return true;
}

}  // namespace

std::expected<std::vector<std::uint8_t>, std::string> encode_webp_lossless(const Image& img, std::size_t reserve) {
  if (img.width == 0 || img.height == 0 || img.width > WEBP_MAX_DIMENSION || img.height > WEBP_MAX_DIMENSION)
    return std::unexpected(webp_error_text(VP8_ENC_ERROR_BAD_DIMENSION));
  // Only an image without alpha is converted; an RGBA one is encoded from the caller's pixels
  // without a copy.
  const Image rgba = img.channels == 4 ? Image{} : to_rgba(img);
  const Image& src = img.channels == 4 ? img : rgba;
  std::uint8_t* data = nullptr;
  std::size_t n = WebPEncodeLosslessRGBA(src.pixels.data(), static_cast<int>(src.width), static_cast<int>(src.height),
                                         static_cast<int>(src.stride()), &data);
  // This call reports failure as a size of 0 with no error code, hence the fixed text. WebPFree
  // accepts null.
  if (n == 0 || !data) {
    WebPFree(data);
    return std::unexpected(std::string("WebPEncodeLosslessRGBA failed"));
  }
  std::vector<std::uint8_t> out;
  // Reserving the larger of the two lets assign run without reallocating: n = 90000 with the
  // default reserve gets room for at least 90000 bytes, n = 10000 for at least 40960.
  out.reserve(std::max(reserve, n));
  out.assign(data, data + n);
  WebPFree(data);
  return out;
}

std::expected<void, std::string> encode_jpeg_baseline(const Image& img, int quality, std::vector<std::uint8_t>& out) {
  if (img.width == 0 || img.height == 0 || img.width > JPEG_MAX_DIMENSION || img.height > JPEG_MAX_DIMENSION)
    return std::unexpected(std::string("image size not supported by JPEG"));
  std::vector<JOCTET> buf(kChunk);
  std::vector<std::uint8_t> rgb_row(img.channels == 4 ? std::size_t{img.width} * 3 : 0);
  // Chunks reach out before success is known. If out held 100 bytes and the encoder fails after
  // two flushes, it is cut from 131172 back to 100.
  const std::size_t before = out.size();
  Job job{&img, quality, &out, buf.data(), rgb_row.data()};
  jpeg_compress_struct cinfo;
  // A zeroed struct has a null memory manager, so the destroy call below does nothing harmful if
  // creation failed early.
  std::memset(&cinfo, 0, sizeof cinfo);
  detail::JpegErrorMgr err;
  bool ok = run_encode(job, cinfo, err);
  jpeg_destroy_compress(&cinfo);
  if (!ok) {
    out.resize(before);
    return std::unexpected(std::string(err.message[0] ? err.message : "JPEG encoder failed"));
  }
  return {};
}

}  // namespace halm::imaging
