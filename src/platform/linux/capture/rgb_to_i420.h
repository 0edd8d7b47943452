#pragma once

#include <gst/gst.h>

namespace qv::gst {

// A video filter from 32-bit RGB frames (the X server's and the screen-cast
// portal's) to I420 for the encoder, with libyuv's vector code: on a
// full-HD screen at 30 frames a second, videoconvert's general converter
// takes about 4 ms a frame and this a quarter of one. It writes BT.601
// limited-range video (libyuv's matrix) and says so in its caps, so that
// the encoder marks the stream and players turn it back into the same
// colours; primaries and transfer are a screen's (BT.709).
inline constexpr const char* kRgbToI420 = "quorvelrgbtoi420";

// Registers the element under kRgbToI420 with this process's GStreamer (once;
// later calls only answer). GStreamer must be initialised.
bool registerRgbToI420();

}  // namespace qv::gst
