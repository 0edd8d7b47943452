// The recording's colour converter in real GStreamer pipelines: every RGB
// byte order it takes gives the same Y, U and V, and says what it wrote.
#include "platform/linux/capture/rgb_to_i420.h"

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/base/gstbasetransform.h>
#include <gst/video/video.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace qv::gst {
namespace {

// Components run from 0 to 255.
struct Colour {
  int r, g, b;
};

// BT.601, limited range.
int expectedY(Colour c) {
  // The three weights add up to 219, so black gives 16 and white 235. For 40, 120, 200 the sum is
  // 23038.8; divided by 255 that is 90.35, and Y is 106.
  return std::lround(16 + (65.481 * c.r + 128.553 * c.g + 24.966 * c.b) / 255);
}
int expectedU(Colour c) {
  // The weights cancel out, so any grey gives 128, while pure blue gives 240. For 40, 120, 200 the
  // result is 175.
  return std::lround(128 + (-37.797 * c.r - 74.203 * c.g + 112.0 * c.b) / 255);
}
int expectedV(Colour c) {
  // These weights cancel out as well; pure red gives 240, and 40, 120, 200 gives 87.
  return std::lround(128 + (112.0 * c.r - 93.786 * c.g - 18.214 * c.b) / 255);
}

// A frame of one colour. GStreamer's format names give the bytes' order in
// memory ("BGRx": blue first); rows are padded to 4 bytes as GstVideoInfo has them.
std::vector<std::uint8_t> frame(const std::string& format, Colour c, int width, int height) {
  GstVideoInfo info;
  gst_video_info_set_format(&info, gst_video_format_from_string(format.c_str()), width, height);
  std::vector<std::uint8_t> bytes(GST_VIDEO_INFO_SIZE(&info), 0);
  // Rows must be stepped by the stride and not by the pixel bytes: five RGB pixels take 15 bytes,
  // but the next row starts at 16.
  int stride = GST_VIDEO_INFO_PLANE_STRIDE(&info, 0);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      // The formats used here have one letter for each byte, so the name's length is also the
      // pixel size: 3 for "RGB", 4 for "BGRx".
      std::uint8_t* pixel = bytes.data() + y * stride + x * static_cast<int>(format.size());
      for (std::size_t i = 0; i < format.size(); ++i) {
        char name = format[i];
        // The x and A bytes become 0xff, which makes the formats with alpha fully opaque.
        pixel[i] = static_cast<std::uint8_t>(name == 'R'   ? c.r
                                             : name == 'G' ? c.g
                                             : name == 'B' ? c.b
                                                           : 0xff);
      }
    }
  }
  return bytes;
}

// Owns the pulled sample and releases it when it goes out of scope. The sample holds its own
// reference to the buffer, so it outlives the pipeline it came from.
struct Converted {
  GstSample* sample = nullptr;
  bool convertPassedThrough = false;
  ~Converted() {
    if (sample) gst_sample_unref(sample);
  }
};

// Pushes one frame through [videoconvert !] the converter into an appsink.
void convert(const std::string& format, Colour colour, int width, int height, bool viaVideoconvert,
             Converted& out) {
  // With sync=false the sink hands the frame over at once instead of waiting for the clock to
  // reach its timestamp.
  std::string description = "appsrc name=in format=time ! " +
                            std::string(viaVideoconvert ? "videoconvert name=vc ! " : "") +
                            kRgbToI420 + " ! appsink name=out sync=false";
  GError* error = nullptr;
  GstElement* pipeline = gst_parse_launch(description.c_str(), &error);
  ASSERT_TRUE(pipeline) << (error ? error->message : "");
  GstElement* in = gst_bin_get_by_name(GST_BIN(pipeline), "in");
  GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "out");
  GstCaps* caps = gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, format.c_str(),
                                      "width", G_TYPE_INT, width, "height", G_TYPE_INT, height,
                                      "framerate", GST_TYPE_FRACTION, 30, 1, nullptr);
  gst_app_src_set_caps(GST_APP_SRC(in), caps);
  gst_caps_unref(caps);
  // Going to PLAYING may finish later, since the sink still waits for its first buffer, so only an
  // outright failure is ruled out.
  ASSERT_NE(gst_element_set_state(pipeline, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
  auto bytes = frame(format, colour, width, height);
  // Copies the pixels, so the buffer does not depend on the local vector.
  GstBuffer* buffer = gst_buffer_new_memdup(bytes.data(), bytes.size());
  GST_BUFFER_PTS(buffer) = 0;
  GST_BUFFER_DURATION(buffer) = GST_SECOND / 30;
  // The push takes over the buffer's reference, so it is not released here, unlike the caps above.
  EXPECT_EQ(gst_app_src_push_buffer(GST_APP_SRC(in), buffer), GST_FLOW_OK);
  gst_app_src_end_of_stream(GST_APP_SRC(in));
  // Null after ten seconds or when the stream ends without a frame; the caller asserts on it.
  out.sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), 10 * GST_SECOND);
  if (viaVideoconvert) {
    GstElement* vc = gst_bin_get_by_name(GST_BIN(pipeline), "vc");
    // Whether videoconvert passes frames through is settled when the formats are negotiated, so it
    // is asked only after the pull.
    out.convertPassedThrough = gst_base_transform_is_passthrough(GST_BASE_TRANSFORM(vc));
    gst_object_unref(vc);
  }
  // GStreamer wants a pipeline back in the NULL state before its last reference is dropped.
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(in);
  gst_object_unref(sink);
  gst_object_unref(pipeline);
}

// Registers the converter once for the whole suite. gst_init has to come first, and convert can
// name the element in its pipeline text only after the registration.
class RgbToI420Test : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    gst_init(nullptr, nullptr);
    ASSERT_TRUE(registerRgbToI420());
  }
};

TEST_F(RgbToI420Test, EveryByteOrderGivesTheSameColoursAndSaysWhichMatrix) {
  struct Case {
    const char* format;
    bool viaVideoconvert;
  };
  // The 32-bit orders directly and behind videoconvert, which then leaves
  // them alone; a 24-bit order, which videoconvert turns into one of them.
  const Case cases[] = {{"BGRx", false}, {"BGRA", false}, {"RGBx", false}, {"RGBA", false},
                        {"xRGB", false}, {"ARGB", false}, {"xBGR", false}, {"ABGR", false},
                        {"BGRx", true},  {"RGBA", true},  {"RGB", true}};
  const Colour colours[] = {{255, 0, 0},     {0, 255, 0}, {0, 0, 255},
                            {255, 255, 255}, {0, 0, 0},   {40, 120, 200}};
  // Odd sizes: the chroma planes round up.
  const int width = 5, height = 3;
  for (const Case& c : cases) {
    for (const Colour& colour : colours) {
      SCOPED_TRACE(std::string(c.format) + (c.viaVideoconvert ? " via videoconvert" : "") +
                   " rgb(" + std::to_string(colour.r) + "," + std::to_string(colour.g) + "," +
                   std::to_string(colour.b) + ")");
      // Made anew for each combination, so the previous sample is released before the next one is
      // pulled.
      Converted out;
      convert(c.format, colour, width, height, c.viaVideoconvert, out);
      ASSERT_TRUE(out.sample);
      if (c.viaVideoconvert) {
        // Only "RGB" has to be changed by videoconvert; the 32-bit orders must reach the converter
        // as they are.
        EXPECT_EQ(out.convertPassedThrough, std::string(c.format) != "RGB");
      }

      GstVideoInfo info;
      ASSERT_TRUE(gst_video_info_from_caps(&info, gst_sample_get_caps(out.sample)));
      EXPECT_EQ(GST_VIDEO_INFO_FORMAT(&info), GST_VIDEO_FORMAT_I420);
      EXPECT_EQ(GST_VIDEO_INFO_WIDTH(&info), width);
      EXPECT_EQ(GST_VIDEO_INFO_HEIGHT(&info), height);
      EXPECT_EQ(info.colorimetry.matrix, GST_VIDEO_COLOR_MATRIX_BT601);
      EXPECT_EQ(info.colorimetry.range, GST_VIDEO_COLOR_RANGE_16_235);
      // Caps without colorimetry would read as BT.601 with SMPTE 170M primaries for so small a
      // frame, so the BT.709 primaries show that the converter wrote the entry itself.
      EXPECT_EQ(info.colorimetry.primaries, GST_VIDEO_COLOR_PRIMARIES_BT709);

      GstVideoFrame video;
      ASSERT_TRUE(
          gst_video_frame_map(&video, &info, gst_sample_get_buffer(out.sample), GST_MAP_READ));
      // Returns an empty string when the whole plane fits, otherwise the place and value of the
      // first sample that does not, so a failed comparison prints one clear message.
      auto near = [&](int plane, int w, int h, int expected) {
        const auto* data =
            static_cast<const std::uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&video, plane));
        int stride = GST_VIDEO_FRAME_PLANE_STRIDE(&video, plane);
        for (int y = 0; y < h; ++y) {
          for (int x = 0; x < w; ++x) {
            // Allows a difference of 2 for rounding: pure red expects a Y of 81, so 79 to 83 pass.
            // The subtraction is done in int and cannot wrap below zero.
            if (std::abs(data[y * stride + x] - expected) > 2) {
              return "plane " + std::to_string(plane) + " at " + std::to_string(x) + "," +
                     std::to_string(y) + ": " + std::to_string(data[y * stride + x]) +
                     ", expected " + std::to_string(expected);
            }
          }
        }
        return std::string();
      };
      EXPECT_EQ(near(0, width, height, expectedY(colour)), "");
      // For the 5 by 3 frame this checks 3 by 2 chroma samples; rounding down would leave the last
      // column and row unchecked.
      EXPECT_EQ(near(1, (width + 1) / 2, (height + 1) / 2, expectedU(colour)), "");
      EXPECT_EQ(near(2, (width + 1) / 2, (height + 1) / 2, expectedV(colour)), "");
      // Must come before the sample is released at the end of the round, because the mapping
      // points into its buffer.
      gst_video_frame_unmap(&video);
    }
  }
}

}  // namespace
}  // namespace qv::gst
