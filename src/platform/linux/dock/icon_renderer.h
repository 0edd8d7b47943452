#pragma once

#include <cairo.h>

#include <string>

namespace qv::rsvg {

// The application icon drawn from the page's SVG: a 1024-unit square canvas,
// the artwork stretched into the 824-unit square whose left edge is at 100 and
// whose top edge is at 92 (8 units above the centre), with a soft black drop
// shadow (opacity 0.28, blur 18, 12 units down). Rendered at `size` pixels;
// none (nullptr) when the text does not decode as SVG. The caller destroys
// the surface.
cairo_surface_t* renderAppIcon(const std::string& svg, int size);

// An SVG drawn plainly, filling the square (the bundle's own icon).
cairo_surface_t* renderPlainIcon(const std::string& svg, int size);

}  // namespace qv::rsvg
