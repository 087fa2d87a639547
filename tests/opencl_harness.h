// A small OpenCL harness for device tests: the first device of the first
// platform, with a private kernel cache directory, program builds with
// their logs, buffers and one-dimensional launches.
#pragma once

#include <CL/cl.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "testutil.h"

class cl_harness
{
public:
  cl_platform_id platform = nullptr;
  cl_device_id device = nullptr;
  cl_context context = nullptr;
  cl_command_queue queue = nullptr;
  bool have_double = false;
  std::string why; // why there is no device

  bool ok() const { return queue != nullptr; }

  // one per test program; the runtime's kernel cache goes to a scratch
  // directory that is removed at exit
  static cl_harness &get()
  {
    static cl_harness h;
    return h;
  }

  ~cl_harness()
  {
    if (queue) clReleaseCommandQueue(queue);
    if (context) clReleaseContext(context);
    if (! cache.empty()) remove_tree(cache);
  }

private:
  std::string cache;

  cl_harness()
  {
    cache = make_temp_dir("qx-cl-cache-");
    if (! cache.empty()) setenv("POCL_CACHE_DIR", cache.c_str(), 1);
    cl_uint n = 0;
    if (clGetPlatformIDs(1, &platform, &n) != CL_SUCCESS || n == 0)
    {
      why = "no OpenCL platform";
      return;
    }
    if (clGetDeviceIDs(platform, CL_DEVICE_TYPE_ALL, 1, &device, &n) != CL_SUCCESS || n == 0)
    {
      why = "no OpenCL device";
      return;
    }
    cl_uint width = 0;
    if (clGetDeviceInfo(device, CL_DEVICE_PREFERRED_VECTOR_WIDTH_DOUBLE, sizeof(width), &width, nullptr) == CL_SUCCESS)
      have_double = width > 0;
    const cl_context_properties props[] = {CL_CONTEXT_PLATFORM, cl_context_properties(platform), 0};
    cl_int e = CL_SUCCESS;
    context = clCreateContext(props, 1, &device, nullptr, nullptr, &e);
    if (! context)
    {
      why = "no OpenCL context (" + std::to_string(e) + ")";
      return;
    }
    queue = clCreateCommandQueue(context, device, 0, &e);
    if (! queue) why = "no OpenCL queue (" + std::to_string(e) + ")";
  }
};

#define QX_REQUIRE_OPENCL()                                          \
  do                                                                 \
  {                                                                  \
    if (! cl_harness::get().ok())                                    \
      GTEST_SKIP() << "OpenCL device tests skipped: " << cl_harness::get().why; \
  } while (0)

// a built program, or the log of the failed build
struct cl_built
{
  cl_program program = nullptr;
  std::string log;
  cl_int status = CL_SUCCESS;

  cl_built() = default;
  cl_built(const cl_built &) = delete;
  cl_built &operator=(const cl_built &) = delete;
  ~cl_built()
  {
    if (program) clReleaseProgram(program);
  }
  bool ok() const { return program && status == CL_SUCCESS; }
};

inline void cl_build(cl_built &b, const std::string &source, const std::string &options)
{
  cl_harness &h = cl_harness::get();
  const char *text = source.c_str();
  b.program = clCreateProgramWithSource(h.context, 1, &text, nullptr, &b.status);
  if (! b.program) return;
  b.status = clBuildProgram(b.program, 1, &h.device, options.c_str(), nullptr, nullptr);
  std::size_t size = 0;
  clGetProgramBuildInfo(b.program, h.device, CL_PROGRAM_BUILD_LOG, 0, nullptr, &size);
  std::string log(size, '\0');
  if (size) clGetProgramBuildInfo(b.program, h.device, CL_PROGRAM_BUILD_LOG, size, &log[0], nullptr);
  b.log = log.c_str();
}

// a device buffer holding a copy of the bytes (or of size zero bytes)
struct cl_buffer
{
  cl_mem mem = nullptr;
  std::size_t size = 0;

  cl_buffer(const void *data, std::size_t bytes)
  {
    size = bytes ? bytes : 1;
    cl_int e = CL_SUCCESS;
    mem = clCreateBuffer(cl_harness::get().context, CL_MEM_READ_WRITE, size, nullptr, &e);
    std::vector<unsigned char> zeros;
    if (! data)
    {
      zeros.assign(size, 0);
      data = zeros.data();
    }
    if (mem) clEnqueueWriteBuffer(cl_harness::get().queue, mem, CL_TRUE, 0, bytes ? bytes : 1, data, 0, nullptr, nullptr);
  }
  template <typename T> explicit cl_buffer(const std::vector<T> &v) : cl_buffer(v.data(), v.size() * sizeof(T)) { }
  cl_buffer(const cl_buffer &) = delete;
  cl_buffer &operator=(const cl_buffer &) = delete;
  ~cl_buffer()
  {
    if (mem) clReleaseMemObject(mem);
  }

  template <typename T> std::vector<T> read(std::size_t count) const
  {
    std::vector<T> v(count);
    if (count) clEnqueueReadBuffer(cl_harness::get().queue, mem, CL_TRUE, 0, count * sizeof(T), v.data(), 0, nullptr, nullptr);
    return v;
  }
};

// one kernel argument: a buffer, a null buffer or a plain value
struct cl_arg
{
  std::size_t size;
  const void *value;
  cl_mem mem = nullptr;
  cl_arg(const cl_buffer &b) : size(sizeof(cl_mem)), value(nullptr), mem(b.mem) { }
  cl_arg(std::nullptr_t) : size(sizeof(cl_mem)), value(nullptr) { }
  template <typename T> cl_arg(const T *v) : size(sizeof(T)), value(v) { }
};

// runs entry over the global range (one or two dimensions) and waits;
// CL_SUCCESS or the first error
inline cl_int cl_run(const cl_built &b, const char *entry, const std::vector<cl_arg> &args, std::size_t g0, std::size_t g1 = 0)
{
  cl_int e = CL_SUCCESS;
  cl_kernel k = clCreateKernel(b.program, entry, &e);
  if (! k) return e;
  for (std::size_t i = 0; i < args.size() && e == CL_SUCCESS; ++i)
  {
    const cl_arg &a = args[i];
    if (a.value) e = clSetKernelArg(k, cl_uint(i), a.size, a.value);
    else e = clSetKernelArg(k, cl_uint(i), sizeof(cl_mem), a.mem ? &a.mem : nullptr);
  }
  const std::size_t global[2] = {g0, g1};
  if (e == CL_SUCCESS) e = clEnqueueNDRangeKernel(cl_harness::get().queue, k, g1 ? 2 : 1, nullptr, global, nullptr, 0, nullptr, nullptr);
  if (e == CL_SUCCESS) e = clFinish(cl_harness::get().queue);
  clReleaseKernel(k);
  return e;
}
