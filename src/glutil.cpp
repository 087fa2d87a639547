/*
 * Drains the OpenGL error queue and builds shader programs, sending compile and link logs to
 * standard error. vertex_fragment_shader attaches one vertex and one fragment shader, links them,
 * and gives back the program only if both compiles and the link succeeded. The two status checks
 * share one reader, which takes the matching query functions as arguments. A current OpenGL
 * context is needed throughout.
 */
#include "glutil.h"

#include <cstdio>
#include <string>
#include <vector>

namespace
{
  // a lost context may report errors for ever; a bounded drain never hangs
  constexpr int max_errors = 1000;
}

void gl_discard_errors()
{
  // The counter is tested first, so after max_errors reads glGetError is not called again.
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

namespace
{
  // reads a status and the log of a shader or program; when the log is not
  // empty or the status is false, writes the header and the log
  bool report(GLuint object, GLenum status_name, const std::string &header,
              void (*get)(GLuint, GLenum, GLint *), void (*get_log)(GLuint, GLsizei, GLsizei *, GLchar *))
  {
    GLint status = GL_FALSE, length = 0;
    get(object, status_name, &status);
    get(object, GL_INFO_LOG_LENGTH, &length);
    // One more element than the reported length, zero-filled, keeps the text terminated even if
    // the driver writes nothing; log[0] exists for a zero length too.
    std::vector<GLchar> log(length > 0 ? length + 1 : 1, 0);
    if (length > 0) get_log(object, length, nullptr, log.data());
    const bool ok = status == GL_TRUE;
    if (log[0] != 0 || !ok)
    {
      std::fputs(header.c_str(), stderr);
      std::fputs(length > 0 ? log.data() : "(no info log)\n", stderr);
    }
    return ok;
  }
}

bool debug_shader(GLuint shader, GLenum type)
{
  const char *name = type == GL_VERTEX_SHADER ? "vertex" : type == GL_FRAGMENT_SHADER ? "fragment" : "unknown";
  return report(shader, GL_COMPILE_STATUS, "\n" + std::string(name) + " info:\n",
    [](GLuint o, GLenum n, GLint *v) { glGetShaderiv(o, n, v); },
    [](GLuint o, GLsizei n, GLsizei *l, GLchar *t) { glGetShaderInfoLog(o, n, l, t); });
}

bool debug_program(GLuint program)
{
  return report(program, GL_LINK_STATUS, "\nlink info:\n",
    [](GLuint o, GLenum n, GLint *v) { glGetProgramiv(o, n, v); },
    [](GLuint o, GLsizei n, GLsizei *l, GLchar *t) { glGetProgramInfoLog(o, n, l, t); });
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
    // Deleting an attached shader only marks it; OpenGL frees it once the program that holds it is
    // deleted.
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
  // Attribute bindings take effect at the next link, so both must come before glLinkProgram.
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
