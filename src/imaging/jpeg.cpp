// JPEG through libjpeg-turbo. Library errors leave by longjmp back into
// run_decode, whose frame holds nothing that needs destroying; everything with
// a destructor lives in decode_jpeg, above the jump.
#include <cstring>
#include <new>

#include "imaging/codecs.h"
#include "imaging/jpeg_errors.h"
#include "imaging/resize.h"

namespace halm::imaging::detail {

namespace {

constexpr int kMaxScans = 1000;          // progressive files with more scans are refused
constexpr std::size_t kChunk = 64 * 1024;

struct SourceMgr {
  jpeg_source_mgr pub;
  Source* src;
  JOCTET* buf;
};

[[noreturn]] void fail_with(j_common_ptr c, const char* text) {
  auto* e = reinterpret_cast<JpegErrorMgr*>(c->err);
  std::snprintf(e->message, sizeof e->message, "%s", text);
  std::longjmp(e->jump, 1);
}

void src_init(j_decompress_ptr) {}
void src_term(j_decompress_ptr) {}

boolean src_fill(j_decompress_ptr d) {
  auto* m = reinterpret_cast<SourceMgr*>(d->src);
  auto n = m->src->read(m->buf, kChunk);
  if (n < 0) fail_with(reinterpret_cast<j_common_ptr>(d), "read error");
  // A file that ends inside the image is refused instead of padded with grey.
  if (n == 0) fail_with(reinterpret_cast<j_common_ptr>(d), "Premature end of JPEG file");
  m->pub.next_input_byte = m->buf;
  m->pub.bytes_in_buffer = static_cast<std::size_t>(n);
  return TRUE;
}

void src_skip(j_decompress_ptr d, long count) {
  auto* m = reinterpret_cast<SourceMgr*>(d->src);
  if (count <= 0) return;
  auto k = static_cast<std::size_t>(count);
  if (k <= m->pub.bytes_in_buffer) {
    m->pub.next_input_byte += k;
    m->pub.bytes_in_buffer -= k;
    return;
  }
  k -= m->pub.bytes_in_buffer;
  m->pub.bytes_in_buffer = 0;
  m->src->seek(m->src->tell() + k);
}

void on_progress(j_common_ptr c) {
  if (!c->is_decompressor) return;
  auto* d = reinterpret_cast<j_decompress_ptr>(c);
  if (d->input_scan_number > kMaxScans) fail_with(c, "too many progressive scans");
}

// Converts the CMYK the library hands back (Adobe files store it inverted) to RGB in place.
void cmyk_row_to_rgb(const JSAMPLE* in, std::uint8_t* out, JDIMENSION width, bool inverted) {
  for (JDIMENSION x = 0; x < width; ++x) {
    unsigned c = in[4 * x], m = in[4 * x + 1], y = in[4 * x + 2], k = in[4 * x + 3];
    if (!inverted) {
      c = 255 - c;
      m = 255 - m;
      y = 255 - y;
      k = 255 - k;
    }
    out[3 * x] = static_cast<std::uint8_t>((c * k + 127) / 255);
    out[3 * x + 1] = static_cast<std::uint8_t>((m * k + 127) / 255);
    out[3 * x + 2] = static_cast<std::uint8_t>((y * k + 127) / 255);
  }
}

// Everything that outlives a jump is set up by the caller.
struct Job {
  Source* src;
  const DecodeOptions* opts;
  Decoded* out;
  std::vector<std::uint8_t>* exif;   // the APP1 Exif segment, copied
  std::vector<std::uint8_t>* cmyk;   // one CMYK row when the file is CMYK
  JOCTET* buf;
  std::optional<DecodeError>* refusal;  // set when the size check refuses
};

// 0 on success; 1 when the library failed (message in err); 2 when refused.
int run_decode(Job& job, jpeg_decompress_struct& cinfo, JpegErrorMgr& err) {
  SourceMgr srcmgr;
  jpeg_progress_mgr progress;
  cinfo.err = jpeg_errors(err);
  if (setjmp(err.jump)) return 1;
  jpeg_create_decompress(&cinfo);
  // Beyond this the library refuses instead of allocating (it has no backing store).
  cinfo.mem->max_memory_to_use = static_cast<long>(job.opts->max_pixel_bytes);
  std::memset(&srcmgr, 0, sizeof srcmgr);
  srcmgr.pub.init_source = src_init;
  srcmgr.pub.fill_input_buffer = src_fill;
  srcmgr.pub.skip_input_data = src_skip;
  srcmgr.pub.resync_to_restart = jpeg_resync_to_restart;
  srcmgr.pub.term_source = src_term;
  srcmgr.src = job.src;
  srcmgr.buf = job.buf;
  cinfo.src = &srcmgr.pub;
  progress.progress_monitor = on_progress;
  cinfo.progress = &progress;
  jpeg_save_markers(&cinfo, JPEG_APP0 + 1, 0xFFFF);
  jpeg_read_header(&cinfo, TRUE);

  for (jpeg_saved_marker_ptr m = cinfo.marker_list; m; m = m->next) {
    if (m->marker == JPEG_APP0 + 1 && m->data_length >= 6 && std::memcmp(m->data, "Exif\0\0", 6) == 0) {
      job.exif->assign(m->data, m->data + m->data_length);
      break;
    }
  }
  *job.refusal = check_pixel_cap(cinfo.image_width, cinfo.image_height, *job.opts);
  if (*job.refusal) return 2;
  job.out->width = cinfo.image_width;
  job.out->height = cinfo.image_height;

  const bool cmyk = cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK;
  cinfo.out_color_space = cmyk ? JCS_CMYK : JCS_RGB;
  if (job.opts->fit_box > 0) {
    auto [tw, th] = fit_within(cinfo.image_width, cinfo.image_height, job.opts->fit_box);
    for (unsigned num = 1; num <= 8; ++num) {
      // Output size at num/8 is the size rounded up, as the library computes it.
      std::uint64_t w = (std::uint64_t{cinfo.image_width} * num + 7) / 8;
      std::uint64_t h = (std::uint64_t{cinfo.image_height} * num + 7) / 8;
      if (w >= tw && h >= th) {
        cinfo.scale_num = num;
        cinfo.scale_denom = 8;
        break;
      }
    }
  }
  jpeg_start_decompress(&cinfo);
  Image& img = job.out->image;
  img.width = cinfo.output_width;
  img.height = cinfo.output_height;
  img.channels = 3;
  img.pixels.resize(img.stride() * img.height);
  if (cmyk) job.cmyk->resize(std::size_t{cinfo.output_width} * 4);
  while (cinfo.output_scanline < cinfo.output_height) {
    std::uint8_t* row = img.row(cinfo.output_scanline);
    JSAMPROW target = cmyk ? job.cmyk->data() : row;
    if (jpeg_read_scanlines(&cinfo, &target, 1) != 1) fail_with(reinterpret_cast<j_common_ptr>(&cinfo), "no scanline");
    if (cmyk) cmyk_row_to_rgb(job.cmyk->data(), row, cinfo.output_width, cinfo.saw_Adobe_marker);
  }
  jpeg_abort_decompress(&cinfo);
  return 0;
}

}  // namespace

DecodeResult decode_jpeg(Source& src, const DecodeOptions& opts) {
  Decoded out;
  std::vector<std::uint8_t> exif;
  std::vector<std::uint8_t> cmyk;
  std::vector<JOCTET> buf(kChunk);
  std::optional<DecodeError> refusal;
  Job job{&src, &opts, &out, &exif, &cmyk, buf.data(), &refusal};
  jpeg_decompress_struct cinfo;
  std::memset(&cinfo, 0, sizeof cinfo);
  JpegErrorMgr err;
  src.seek(0);
  int rc;
  try {
    rc = run_decode(job, cinfo, err);
  } catch (const std::bad_alloc&) {
    std::snprintf(err.message, sizeof err.message, "out of memory");
    rc = 1;
  }
  jpeg_destroy_decompress(&cinfo);
  if (rc == 1) return corrupt(std::string(err.message[0] ? err.message : "JPEG decoder failed"));
  if (rc == 2) return std::unexpected(std::move(*refusal));
  out.orientation = exif.empty() ? 1 : exif_orientation(exif);
  return out;
}

}  // namespace halm::imaging::detail
