#include "glutil.h"

#include <cstdio>
#include <string>
#include <vector>

namespace
{
  // a lost context may report errors for ever; a bounded drain never hangs
  constexpr int max_errors = 1000;

  void write_info(const char *header, bool have_log, const std::vector<GLchar> &log)
  {
    std::fputs(header, stderr);
    if (have_log)
      std::fputs(log.data(), stderr);
    else
      std::fputs("(no info log)\n", stderr);
  }
}

void gl_discard_errors()
{
  for (int i = 0; i < max_errors && glGetError() != GL_NO_ERROR; ++i)
    ;
}

int gl_report_errors(const char *what)
{
  int n = 0;
  for (GLenum e; n < max_errors && (e = glGetError()) != GL_NO_ERROR; ++n)
    std::fprintf(stderr, "GL ERROR %d %s\n", int(e), what);
  return n;
}

bool debug_shader(GLuint shader, GLenum type)
{
  GLint status = GL_FALSE, length = 0;
  glGetShaderiv(shader, GL_COMPILE_STATUS, &status);
  glGetShaderiv(shader, GL_INFO_LOG_LENGTH, &length);
  std::vector<GLchar> log(length > 0 ? length + 1 : 1, 0);
  if (length > 0) glGetShaderInfoLog(shader, length, nullptr, log.data());
  const bool ok = status == GL_TRUE;
  if (log[0] != 0 || !ok)
  {
    const char *name = type == GL_VERTEX_SHADER ? "vertex" : type == GL_FRAGMENT_SHADER ? "fragment" : "unknown";
    write_info(("\n" + std::string(name) + " info:\n").c_str(), length > 0, log);
  }
  return ok;
}

bool debug_program(GLuint program)
{
  GLint status = GL_FALSE, length = 0;
  glGetProgramiv(program, GL_LINK_STATUS, &status);
  glGetProgramiv(program, GL_INFO_LOG_LENGTH, &length);
  std::vector<GLchar> log(length > 0 ? length + 1 : 1, 0);
  if (length > 0) glGetProgramInfoLog(program, length, nullptr, log.data());
  const bool ok = status == GL_TRUE;
  if (log[0] != 0 || !ok)
    write_info("\nlink info:\n", length > 0, log);
  return ok;
}

namespace
{
  // compiles one shader from the given texts, checks it and attaches it
  bool attach_shader(GLuint program, GLenum type, const std::vector<const char *> &texts)
  {
    const GLuint shader = glCreateShader(type);
    glShaderSource(shader, GLsizei(texts.size()), texts.data(), nullptr);
    glCompileShader(shader);
    const bool ok = debug_shader(shader, type);
    glAttachShader(program, shader);
    glDeleteShader(shader);
    return ok;
  }
}

GLuint vertex_fragment_shader(const char *version, const char *vert, const char *frag, const char *frag2)
{
  const GLuint program = glCreateProgram();
  bool ok = attach_shader(program, GL_VERTEX_SHADER, { version, vert });
  if (frag2)
    ok &= attach_shader(program, GL_FRAGMENT_SHADER, { version, frag, frag2 });
  else
    ok &= attach_shader(program, GL_FRAGMENT_SHADER, { version, frag });
  glBindAttribLocation(program, 0, "v_position");
  glBindAttribLocation(program, 1, "v_texcoord");
  glLinkProgram(program);
  ok &= debug_program(program);
  if (!ok)
  {
    glDeleteProgram(program);
    return 0;
  }
  return program;
}
