// OpenCV's image-file calls for a build without OpenCV's imgcodecs module (the
// armhf board build: Debian's armhf imgcodecs cannot be installed next to the amd64
// one). JPEG goes through libjpeg-turbo, PNG through libpng; the functions keep
// OpenCV's signatures so no caller changes. 8-bit images only; any other format or
// depth fails the way OpenCV fails on a file it cannot read: an empty Mat / false.
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <png.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <fstream>
#include <iterator>

namespace {

// Used when the caller's params give no IMWRITE_JPEG_QUALITY pair.
constexpr int kJpegDefaultQuality = 95;

// Channels the caller asked for: 0 = as stored (alpha kept), 1 = gray, 3 = BGR.
int wanted_channels(int flags) {
  // Negative flags (IMREAD_UNCHANGED) keep the stored channels; IMREAD_COLOR gives 3 and
  // IMREAD_ANYCOLOR keeps them; IMREAD_GRAYSCALE (0) falls through to 1.
  if (flags < 0) return 0;
  if (flags & cv::IMREAD_COLOR) return 3;
  if (flags & cv::IMREAD_ANYCOLOR) return 0;
  return 1;
}

// Returns the input untouched when no conversion is needed, so the result can share the decoder's
// buffer.
cv::Mat to_channels(cv::Mat m, int want) {
  if (m.empty() || want == 0 || m.channels() == want) return m;
  // Indexed [stored channels][wanted channels]; e.g. a 4-channel PNG wanted as 3 picks
  // COLOR_BGRA2BGR, which drops alpha.
  static const int kCodes[5][5] = {
      {},
      {0, 0, 0, cv::COLOR_GRAY2BGR, 0},
      {},
      {0, cv::COLOR_BGR2GRAY, 0, 0, 0},
      {0, cv::COLOR_BGRA2GRAY, 0, cv::COLOR_BGRA2BGR, 0},
  };
  cv::Mat out;
  cv::cvtColor(m, out, kCodes[m.channels()][want]);
  return out;
}

// params holds key/value pairs; e.g. {IMWRITE_JPEG_QUALITY, 90} yields 90, and a trailing unpaired
// key is ignored.
int param(const std::vector<int>& params, int key, int fallback) {
  for (size_t i = 0; i + 1 < params.size(); i += 2)
    if (params[i] == key) return params[i + 1];
  return fallback;
}

cv::Mat decode_jpeg(const unsigned char* data, size_t size, int want) {
  tjhandle tj = tjInitDecompress();
  if (!tj) return {};
  cv::Mat out;
  int w = 0, h = 0, subsamp = 0, colorspace = 0;
  // The header is read first so the Mat can be sized; CMYK and YCCK files give an empty Mat, as
  // does any decode error.
  if (tjDecompressHeader3(tj, data, static_cast<unsigned long>(size), &w, &h, &subsamp,
                          &colorspace) == 0 &&
      w > 0 && h > 0 && colorspace != TJCS_CMYK && colorspace != TJCS_YCCK) {
    // With want 0 a gray JPEG stays one channel and a colour one becomes BGR.
    const bool gray = want == 1 || (want == 0 && subsamp == TJSAMP_GRAY);
    cv::Mat m(h, w, gray ? CV_8UC1 : CV_8UC3);
    // The Mat's step is passed as the pitch, so row padding is respected.
    if (tjDecompress2(tj, data, static_cast<unsigned long>(size), m.data, w,
                      static_cast<int>(m.step), h, gray ? TJPF_GRAY : TJPF_BGR,
                      TJFLAG_ACCURATEDCT) == 0)
      out = m;
  }
  // Reached on every path after the handle was created, so it is never leaked.
  tjDestroy(tj);
  return out;
}

bool encode_jpeg(const cv::Mat& img, std::vector<uchar>& buf, const std::vector<int>& params) {
  int pf = 0;
  switch (img.channels()) {
    case 1: pf = TJPF_GRAY; break;
    case 3: pf = TJPF_BGR; break;
    // The fourth byte is skipped, so alpha is not stored.
    case 4: pf = TJPF_BGRX; break;
    default: return false;
  }
  // Quality is clamped to 0..100 and then raised to at least 1 in the call, so 0 encodes as 1.
  const int quality = std::clamp(param(params, cv::IMWRITE_JPEG_QUALITY, kJpegDefaultQuality), 0, 100);
  tjhandle tj = tjInitCompress();
  if (!tj) return false;
  unsigned char* jpeg = nullptr;
  unsigned long size = 0;
  const bool ok = tjCompress2(tj, img.data, img.cols, static_cast<int>(img.step), img.rows, pf,
                              &jpeg, &size, pf == TJPF_GRAY ? TJSAMP_GRAY : TJSAMP_420,
                              std::max(quality, 1), TJFLAG_ACCURATEDCT) == 0;
  if (ok) buf.assign(jpeg, jpeg + size);
  tjFree(jpeg);
  tjDestroy(tj);
  return ok;
}

cv::Mat decode_png(const unsigned char* data, size_t size, int want) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  // Fails on anything libpng cannot parse as a PNG header.
  if (!png_image_begin_read_from_memory(&image, data, size)) return {};
  // Read as stored, then convert like OpenCV: alpha is dropped, not composited.
  int channels = 1;
  // The output format is chosen from the stored one: any alpha reads as BGRA, colour as BGR,
  // otherwise gray.
  if (image.format & PNG_FORMAT_FLAG_ALPHA) {
    image.format = PNG_FORMAT_BGRA;
    channels = 4;
  } else if (image.format & PNG_FORMAT_FLAG_COLOR) {
    image.format = PNG_FORMAT_BGR;
    channels = 3;
  } else {
    image.format = PNG_FORMAT_GRAY;
  }
  cv::Mat m(static_cast<int>(image.height), static_cast<int>(image.width), CV_8UC(channels));
  // On failure the image is freed here before returning an empty Mat.
  if (!png_image_finish_read(&image, nullptr, m.data, static_cast<png_int_32>(m.step), nullptr)) {
    png_image_free(&image);
    return {};
  }
  return to_channels(m, want);
}

bool encode_png(const cv::Mat& img, std::vector<uchar>& buf) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(img.cols);
  image.height = static_cast<png_uint_32>(img.rows);
  switch (img.channels()) {
    case 1: image.format = PNG_FORMAT_GRAY; break;
    case 3: image.format = PNG_FORMAT_BGR; break;
    case 4: image.format = PNG_FORMAT_BGRA; break;
    default: return false;
  }
  const auto stride = static_cast<png_int_32>(img.step);  // 8-bit: one byte per component
  png_alloc_size_t size = 0;
  // The first call, with no buffer, only reports the needed size; the second writes into a buffer
  // of that size.
  if (!png_image_write_to_memory(&image, nullptr, &size, 0, img.data, stride, nullptr)) return false;
  buf.resize(size);
  if (!png_image_write_to_memory(&image, buf.data(), &size, 0, img.data, stride, nullptr)) {
    buf.clear();
    return false;
  }
  // Shrinks to the size actually written.
  buf.resize(size);
  return true;
}

// Lower-cases from the last dot; "pic.JPG" gives ".jpg", and a name with no dot is returned whole.
std::string lower_ext(const std::string& name) {
  const size_t dot = name.rfind('.');
  std::string ext = dot == std::string::npos ? name : name.substr(dot);
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return ext;
}

}  // namespace

namespace cv {

Mat imdecode(InputArray buf, int flags) {
  Mat bytes = buf.getMat();
  // Only byte buffers are accepted.
  if (bytes.empty() || bytes.depth() != CV_8U) return {};
  // Cloning makes the bytes contiguous so one pointer and total size cover them.
  if (!bytes.isContinuous()) bytes = bytes.clone();
  const auto* data = bytes.ptr<unsigned char>();
  const size_t size = bytes.total() * bytes.elemSize();
  const int want = wanted_channels(flags);
  // The format is picked from the leading bytes, not from any name: FF D8 FF for JPEG, the 8-byte
  // signature for PNG; anything else is empty.
  if (size >= 3 && data[0] == 0xFF && data[1] == 0xD8 && data[2] == 0xFF)
    return decode_jpeg(data, size, want);
  if (size >= 8 && std::memcmp(data, "\x89PNG\r\n\x1a\n", 8) == 0) return decode_png(data, size, want);
  return {};
}

Mat imdecode(InputArray buf, int flags, Mat* dst) {
  Mat m = imdecode(buf, flags);
  // Assigning a Mat shares its pixels with the returned one.
  if (dst) *dst = m;
  return m;
}

Mat imread(const String& filename, int flags) {
  std::ifstream in(filename, std::ios::binary);
  if (!in) return {};
  // The whole file is read into memory; a file that cannot be opened gives an empty Mat.
  std::vector<uchar> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return imdecode(bytes, flags);
}

bool imencode(const String& ext, InputArray img, std::vector<uchar>& buf, const std::vector<int>& params) {
  Mat m = img.getMat();
  if (m.empty() || m.depth() != CV_8U) return false;
  const std::string e = lower_ext(ext);
  if (e == ".jpg" || e == ".jpeg" || e == ".jpe") return encode_jpeg(m, buf, params);
  if (e == ".png") return encode_png(m, buf);
  return false;
}

bool imwrite(const String& filename, InputArray img, const std::vector<int>& params) {
  std::vector<uchar> buf;
  // Encoding happens before the file is opened, so a failed encode leaves any existing file
  // untouched.
  if (!imencode(lower_ext(filename), img, buf, params)) return false;
  std::ofstream out(filename, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(buf.data()), static_cast<std::streamsize>(buf.size()));
  // Success is the stream's state after flushing.
  return static_cast<bool>(out.flush());
}

bool haveImageReader(const String& filename) {
  // Answers by decoding the whole file, so only a readable JPEG or PNG counts.
  Mat m = imread(filename, IMREAD_UNCHANGED);
  return !m.empty();
}

bool haveImageWriter(const String& filename) {
  // Judged by extension alone.
  const std::string e = lower_ext(filename);
  return e == ".jpg" || e == ".jpeg" || e == ".jpe" || e == ".png";
}

}  // namespace cv
