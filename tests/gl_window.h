// An SDL window with an OpenGL context set up as the GUI sets it up
// (desktop OpenGL 3.0 core profile, double buffered, 24 depth and 8 stencil
// bits) on a private Xvfb server, with the OpenGL ES 2 entry points loaded.
//
//   gl_window g(64, 48);
//   ASSERT_TRUE(g.ok) << g.error;
#pragma once

#include <cstdlib>
#include <string>

#include <SDL.h>
#include <glad/gles2.h>

#include "xvfb.h"

struct gl_window
{
  xvfb x;
  SDL_Window *window = nullptr;
  SDL_GLContext context = nullptr;
  bool ok = false;
  std::string error;
  std::string gl_version;

  static GLADapiproc get_proc_address(void *, const char *name)
  {
    return (GLADapiproc) SDL_GL_GetProcAddress(name);
  }

  gl_window(int w, int h, int screen_w = 1024, int screen_h = 768)
    : x(screen_w, screen_h)
  {
    if (!x.ok) { error = "Xvfb did not start"; return; }
    setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
    if (SDL_Init(SDL_INIT_VIDEO | SDL_INIT_TIMER) != 0) { error = std::string("SDL_Init: ") + SDL_GetError(); return; }
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_FLAGS, 0);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 0);
    SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
    SDL_GL_SetAttribute(SDL_GL_DEPTH_SIZE, 24);
    SDL_GL_SetAttribute(SDL_GL_STENCIL_SIZE, 8);
    window = SDL_CreateWindow("test", SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, w, h, SDL_WINDOW_OPENGL);
    if (!window) { error = std::string("SDL_CreateWindow: ") + SDL_GetError(); return; }
    context = SDL_GL_CreateContext(window);
    if (!context) { error = std::string("SDL_GL_CreateContext: ") + SDL_GetError(); return; }
    SDL_GL_MakeCurrent(window, context);
    if (!gladLoadGLES2UserPtr(get_proc_address, nullptr)) { error = "gladLoadGLES2UserPtr failed"; return; }
    const char *v = (const char *) glGetString(GL_VERSION);
    gl_version = v ? v : "unknown";
    ok = true;
  }

  gl_window(const gl_window &) = delete;
  gl_window &operator=(const gl_window &) = delete;

  ~gl_window()
  {
    if (context) SDL_GL_DeleteContext(context);
    if (window) SDL_DestroyWindow(window);
    SDL_Quit();
  }
};
