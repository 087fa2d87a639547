// OpenCL test environment: two PoCL CPU devices and a private kernel cache,
// set before the first OpenCL call of the test program.
#pragma once

#include <cstdlib>
#include <string>

#include <CL/cl.h>

#include "testutil.h"

struct opencl_test_env
{
  std::string cache;
  opencl_test_env()
  {
    setenv("POCL_DEVICES", "pthread pthread", 1);
    cache = make_temp_dir("qx-pocl-");
    if (! cache.empty()) setenv("POCL_CACHE_DIR", cache.c_str(), 1);
  }
  ~opencl_test_env()
  {
    if (! cache.empty()) remove_tree(cache);
  }
};

inline opencl_test_env &opencl_env()
{
  static opencl_test_env env;
  return env;
}

// the PoCL platform index (-1 when there is none)
inline int pocl_platform()
{
  opencl_env();
  cl_platform_id ids[64];
  cl_uint n = 0;
  if (clGetPlatformIDs(64, ids, &n) != CL_SUCCESS) return -1;
  for (cl_uint p = 0; p < n && p < 64; ++p)
  {
    char name[1024] = { 0 };
    if (clGetPlatformInfo(ids[p], CL_PLATFORM_NAME, sizeof(name) - 1, name, nullptr) == CL_SUCCESS &&
        std::string(name).find("Portable Computing Language") != std::string::npos)
    {
      return int(p);
    }
  }
  return -1;
}

// the environment of a child process: no OpenCL runtime at all, or PoCL
// with two devices and the given kernel cache
inline std::string no_opencl_env(const std::string &empty_dir)
{
  return "OCL_ICD_VENDORS=" + shell_quote(empty_dir) + " OCL_ICD_FILENAMES= ";
}

inline std::string pocl_env()
{
  return "POCL_DEVICES='pthread pthread' POCL_CACHE_DIR=" + shell_quote(opencl_env().cache) + " ";
}
