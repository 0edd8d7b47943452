/*
 * Converts packed 32-bit RGB video frames to I420 inside a GStreamer pipeline, with libyuv doing
 * the pixel work. During negotiation transform_caps_cb answers which caps one pad allows for those
 * of the other, and set_info_cb then picks the libyuv function for the agreed input format and
 * keeps it in the element. transform_frame_cb calls that function for each frame, so it relies on
 * set_info_cb having succeeded. registerRgbToI420 has to run before a pipeline can create the
 * element by name.
 */
#include "platform/linux/capture/rgb_to_i420.h"

#include <gst/video/gstvideofilter.h>
#include <gst/video/video.h>
#include <libyuv/convert.h>

#include <cstdint>
#include <mutex>

namespace qv::gst {

namespace {

using ToI420 = int (*)(const std::uint8_t*, int, std::uint8_t*, int, std::uint8_t*, int,
                       std::uint8_t*, int, int, int);

// libyuv names a pixel by its 32-bit word, GStreamer by its bytes in memory:
// GStreamer's BGRx is libyuv's ARGB.
ToI420 converterFor(GstVideoFormat format) {
  // BGRx lies in memory as B, G, R, x, which a little-endian machine reads as the word xRGB, hence
  // ARGB. Formats with alpha share the function of their padded twin, since I420 has no place for
  // alpha.
  switch (format) {
    case GST_VIDEO_FORMAT_BGRx:
    case GST_VIDEO_FORMAT_BGRA:
      return libyuv::ARGBToI420;
    case GST_VIDEO_FORMAT_RGBx:
    case GST_VIDEO_FORMAT_RGBA:
      return libyuv::ABGRToI420;
    case GST_VIDEO_FORMAT_xRGB:
    case GST_VIDEO_FORMAT_ARGB:
      return libyuv::BGRAToI420;
    case GST_VIDEO_FORMAT_xBGR:
    case GST_VIDEO_FORMAT_ABGR:
      return libyuv::RGBAToI420;
    default:
      return nullptr;
  }
}

// Has to agree with the cases of converterFor: a format listed only here would be offered in
// negotiation and then refused by set_info_cb.
#define QV_RGB_FORMATS "{ BGRx, BGRA, RGBx, RGBA, xRGB, ARGB, xBGR, ABGR }"

GstStaticPadTemplate sinkTemplate = GST_STATIC_PAD_TEMPLATE(
    "sink", GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS(GST_VIDEO_CAPS_MAKE(QV_RGB_FORMATS)));
GstStaticPadTemplate srcTemplate = GST_STATIC_PAD_TEMPLATE(
    "src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS(GST_VIDEO_CAPS_MAKE("I420")));

// What libyuv writes: BT.601 matrix, limited range, from a screen's colours.
const char* outputColorimetry() {
  static const char* text = [] {
    GstVideoColorimetry colorimetry{GST_VIDEO_COLOR_RANGE_16_235, GST_VIDEO_COLOR_MATRIX_BT601,
                                    GST_VIDEO_TRANSFER_BT709, GST_VIDEO_COLOR_PRIMARIES_BT709};
    return gst_video_colorimetry_to_string(&colorimetry);  // kept for the process
  }();
  return text;
}

}  // namespace

}  // namespace qv::gst

// The GObject type, outside the namespace so that its macros read as GLib's.
struct QvRgbToI420 {
  GstVideoFilter parent;
  qv::gst::ToI420 convert;
};

struct QvRgbToI420Class {
  GstVideoFilterClass parent_class;
};

G_DEFINE_TYPE(QvRgbToI420, qv_rgb_to_i420, GST_TYPE_VIDEO_FILTER)

namespace {

// The other side's caps: the same sizes, rates and aspect, in the other
// side's formats. The colour description is the output's own.
GstCaps* transform_caps_cb(GstBaseTransform*, GstPadDirection direction, GstCaps* caps,
                           GstCaps* filter) {
  GstCaps* result = gst_caps_new_empty();
  for (guint i = 0; i < gst_caps_get_size(caps); ++i) {
    GstStructure* structure = gst_structure_copy(gst_caps_get_structure(caps, i));
    // These fields describe one side only; size, frame rate and pixel aspect ratio stay, and so
    // bind both sides.
    gst_structure_remove_fields(structure, "format", "colorimetry", "chroma-site", nullptr);
    // The direction is that of the pad whose caps came in: sink caps give the I420 output, source
    // caps give the RGB formats accepted as input.
    if (direction == GST_PAD_SINK) {
      gst_structure_set(structure, "format", G_TYPE_STRING, "I420", "colorimetry", G_TYPE_STRING,
                        qv::gst::outputColorimetry(), nullptr);
    } else {
      GValue formats = G_VALUE_INIT;
      GstCaps* all = gst_static_caps_get(&qv::gst::sinkTemplate.static_caps);
      g_value_init(&formats, GST_TYPE_LIST);
      // The list is copied, so it outlives the template caps; the structure then takes the copy
      // over, and nothing is left to unset.
      g_value_copy(gst_structure_get_value(gst_caps_get_structure(all, 0), "format"), &formats);
      gst_structure_take_value(structure, "format", &formats);
      gst_caps_unref(all);
    }
    // Takes over both arguments and drops a structure already covered: BGRx and RGBA at the same
    // size and rate become one I420 entry.
    result = gst_caps_merge_structure(result, structure);
  }
  if (filter) {
    // With the filter first, the result keeps the filter's order of preference.
    GstCaps* both = gst_caps_intersect_full(filter, result, GST_CAPS_INTERSECT_FIRST);
    gst_caps_unref(result);
    result = both;
  }
  return result;
}

gboolean set_info_cb(GstVideoFilter* filter, GstCaps*, GstVideoInfo* in, GstCaps*,
                     GstVideoInfo* out) {
  auto* self = reinterpret_cast<QvRgbToI420*>(filter);
  self->convert = qv::gst::converterFor(GST_VIDEO_INFO_FORMAT(in));
  // The converter takes a single width and height and cannot scale, so unequal sizes are refused.
  return self->convert && GST_VIDEO_INFO_WIDTH(in) == GST_VIDEO_INFO_WIDTH(out) &&
         GST_VIDEO_INFO_HEIGHT(in) == GST_VIDEO_INFO_HEIGHT(out);
}

GstFlowReturn transform_frame_cb(GstVideoFilter* filter, GstVideoFrame* in, GstVideoFrame* out) {
  auto* self = reinterpret_cast<QvRgbToI420*>(filter);
  int failed = self->convert(static_cast<const std::uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(in, 0)),
                             GST_VIDEO_FRAME_PLANE_STRIDE(in, 0),
                             static_cast<std::uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(out, 0)),
                             GST_VIDEO_FRAME_PLANE_STRIDE(out, 0),
                             static_cast<std::uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(out, 1)),
                             GST_VIDEO_FRAME_PLANE_STRIDE(out, 1),
                             static_cast<std::uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(out, 2)),
                             GST_VIDEO_FRAME_PLANE_STRIDE(out, 2), GST_VIDEO_FRAME_WIDTH(in),
                             GST_VIDEO_FRAME_HEIGHT(in));
  if (failed) {
    GST_ELEMENT_ERROR(filter, STREAM, FORMAT, ("The frame could not be converted"), (nullptr));
    return GST_FLOW_ERROR;
  }
  return GST_FLOW_OK;
}

}  // namespace

static void qv_rgb_to_i420_class_init(QvRgbToI420Class* klass) {
  auto* element = GST_ELEMENT_CLASS(klass);
  gst_element_class_add_static_pad_template(element, &qv::gst::sinkTemplate);
  gst_element_class_add_static_pad_template(element, &qv::gst::srcTemplate);
  gst_element_class_set_static_metadata(element, "Quorvel RGB to I420", "Filter/Converter/Video",
                                        "Converts 32-bit RGB frames to I420 with libyuv",
                                        "Quorvel");
  GST_BASE_TRANSFORM_CLASS(klass)->transform_caps = transform_caps_cb;
  // A frame of one format never passes through unchanged.
  GST_BASE_TRANSFORM_CLASS(klass)->passthrough_on_same_caps = FALSE;
  GST_VIDEO_FILTER_CLASS(klass)->set_info = set_info_cb;
  GST_VIDEO_FILTER_CLASS(klass)->transform_frame = transform_frame_cb;
}

static void qv_rgb_to_i420_init(QvRgbToI420* self) { self->convert = nullptr; }

namespace qv::gst {

bool registerRgbToI420() {
  static bool registered = false;
  static std::once_flag once;
  // A second caller waits until the first registration is over, so both read the final answer; a
  // failure is kept and not tried again.
  std::call_once(once, [] {
    // Rank none keeps automatic element selection from picking it; a pipeline gets it by name.
    registered =
        gst_element_register(nullptr, kRgbToI420, GST_RANK_NONE, qv_rgb_to_i420_get_type());
  });
  return registered;
}

}  // namespace qv::gst
