// The GUI's image display: shows the accumulated colour image and draws
// the selection rectangle and finger circles over it.
#pragma once

#include <vector>

#include <glm/glm.hpp>

#include "types.h"

class image_rgb;

class display
{
public:
  // the size of the image shown
  coord_t width = 0;
  coord_t height = 0;

  virtual ~display() {}
  virtual void resize(coord_t width, coord_t height)
  {
    this->width = width;
    this->height = height;
  }
  // takes the image's current content; img has the display's size
  virtual void plot(const image_rgb &img) = 0;
  // the image moved by T (window pixels, y up) over a mid-grey window
  virtual void draw(coord_t win_width, coord_t win_height, const mat3 &T, int srgb_conversion = 0) = 0;
  // a frame around x0..x1, y0..y1 (normalised window coordinates, y down)
  virtual void draw_rectangle(coord_t win_width, coord_t win_height, float x0, float y0, float x1, float y1, int srgb_conversion = 0) = 0;
  // filled ellipses (x, y: centre in normalised window coordinates, y up;
  // z, w: radii in texture units); at most 16 are drawn
  virtual void draw_circles(coord_t win_width, coord_t win_height, const std::vector<glm::vec4> &circles, int srgb_conversion = 0) = 0;
};
