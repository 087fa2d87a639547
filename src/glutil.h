// Small OpenGL helpers: error reports and shader program building.
#pragma once

#include <glad/gles2.h>

// discards every pending OpenGL error
void gl_discard_errors();

// writes "GL ERROR %d <what>\n" to standard error for each pending OpenGL
// error; returns how many there were
int gl_report_errors(const char *what);

// reports a compile result: when the log is not empty or compilation failed,
// writes "\n", the type's name, " info:\n" and the log (or "(no info log)\n")
// to standard error; true when the shader compiled
bool debug_shader(GLuint shader, GLenum type);

// the same for a link result, with the header "\nlink info:\n"
bool debug_program(GLuint program);

// builds a program from a vertex shader (version + vert) and a fragment
// shader (version + frag [+ frag2]); the attributes v_position and
// v_texcoord are bound to locations 0 and 1. 0 on failure.
GLuint vertex_fragment_shader(const char *version, const char *vert, const char *frag, const char *frag2 = nullptr);
