// Image files as the application reads and writes them: the same results whether
// OpenCV's own codecs or the board build's libjpeg-turbo/libpng ones do the work.
#include <gtest/gtest.h>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <string>
#include <vector>

#include "test_root.h"

namespace {

cv::Mat gradient(int type) {
  cv::Mat m(48, 64, type);
  for (int y = 0; y < m.rows; ++y)
    for (int x = 0; x < m.cols; ++x)
      for (int c = 0; c < m.channels(); ++c)
        m.ptr<uchar>(y)[x * m.channels() + c] = static_cast<uchar>(x * 2 + y + c * 25);
  return m;
}

double mean_abs_diff(const cv::Mat& a, const cv::Mat& b) {
  return cv::norm(a, b, cv::NORM_L1) / static_cast<double>(a.total() * a.channels());
}

struct codec_case {
  const char* ext;
  int type;
  int flags;
  int channels;    // of the decoded image
  double max_diff; // mean per-sample difference allowed (0: lossless)
};

}  // namespace

TEST(ImageFiles, EncodeDecodeRoundTrips) {
  const codec_case cases[] = {
      {".png", CV_8UC3, cv::IMREAD_COLOR, 3, 0},
      {".png", CV_8UC1, cv::IMREAD_UNCHANGED, 1, 0},
      {".png", CV_8UC4, cv::IMREAD_UNCHANGED, 4, 0},
      {".png", CV_8UC4, cv::IMREAD_COLOR, 3, 0},  // alpha dropped, not blended
      {".jpg", CV_8UC3, cv::IMREAD_COLOR, 3, 4},
      {".jpg", CV_8UC1, cv::IMREAD_UNCHANGED, 1, 4},
      {".jpg", CV_8UC1, cv::IMREAD_COLOR, 3, 4},
      {".jpg", CV_8UC3, cv::IMREAD_GRAYSCALE, 1, 0},
  };
  for (const codec_case& c : cases) {
    SCOPED_TRACE(std::string(c.ext) + " type " + std::to_string(c.type) + " flags " + std::to_string(c.flags));
    cv::Mat src = gradient(c.type);
    std::vector<uchar> buf;
    ASSERT_TRUE(cv::imencode(c.ext, src, buf));
    cv::Mat got = cv::imdecode(buf, c.flags);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.size(), src.size());
    EXPECT_EQ(got.channels(), c.channels);
    EXPECT_EQ(got.depth(), CV_8U);
    if (c.flags == cv::IMREAD_GRAYSCALE) continue;  // a conversion, checked by its size only
    cv::Mat want = src;
    if (c.channels == 3 && src.channels() == 4) {
      std::vector<cv::Mat> planes;
      cv::split(src, planes);
      planes.pop_back();
      cv::merge(planes, want);
    }
    if (c.channels == 3 && src.channels() == 1) cv::merge(std::vector<cv::Mat>{src, src, src}, want);
    if (c.max_diff == 0)
      EXPECT_EQ(cv::norm(got, want, cv::NORM_INF), 0);
    else
      EXPECT_LT(mean_abs_diff(got, want), c.max_diff);
  }
}

TEST(ImageFiles, JpegStartsWithItsMarkerAndQualityChangesSize) {
  cv::Mat src = gradient(CV_8UC3);
  std::vector<uchar> low, high;
  ASSERT_TRUE(cv::imencode(".jpg", src, low, {cv::IMWRITE_JPEG_QUALITY, 20}));
  ASSERT_TRUE(cv::imencode(".JPG", src, high, {cv::IMWRITE_JPEG_QUALITY, 95}));
  ASSERT_GE(low.size(), 3u);
  EXPECT_EQ(low[0], 0xFF);
  EXPECT_EQ(low[1], 0xD8);
  EXPECT_LT(low.size(), high.size());
}

TEST(ImageFiles, WriteAndReadFilesByExtension) {
  test_root root;
  cv::Mat src = gradient(CV_8UC3);
  for (const char* name : {"/tmp/a.jpg", "/tmp/a.jpeg", "/tmp/a.png"}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(cv::imwrite(root(name), src, {cv::IMWRITE_JPEG_QUALITY, 95}));
    cv::Mat got = cv::imread(root(name));
    ASSERT_FALSE(got.empty());
    EXPECT_LT(mean_abs_diff(got, src), 4);
  }
  // A PNG read as stored keeps its alpha.
  ASSERT_TRUE(cv::imwrite(root("/tmp/rgba.png"), gradient(CV_8UC4)));
  EXPECT_EQ(cv::imread(root("/tmp/rgba.png"), cv::IMREAD_UNCHANGED).channels(), 4);
}

TEST(ImageFiles, UnreadableInputGivesAnEmptyImage) {
  test_root root;
  EXPECT_TRUE(cv::imread(root("/tmp/none.jpg")).empty());
  std::vector<uchar> junk = {'n', 'o', 't', ' ', 'a', 'n', ' ', 'i', 'm', 'a', 'g', 'e'};
  EXPECT_TRUE(cv::imdecode(junk, cv::IMREAD_COLOR).empty());
  std::vector<uchar> cut;
  ASSERT_TRUE(cv::imencode(".jpg", gradient(CV_8UC3), cut));
  cut.resize(cut.size() / 4);  // a JPEG cut short still starts like one
  cv::Mat partial = cv::imdecode(cut, cv::IMREAD_COLOR);
  (void)partial;  // libjpeg may return the part it could decode; it must not crash
}
