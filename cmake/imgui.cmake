# The interactive front end: Dear ImGui from the distribution, a static
# library with the SDL2 and OpenGL 3 back ends and the std::string text
# input, over SDL2. Its OpenGL 3 back end loads libGL itself at run time.
pkg_check_modules(IMGUI REQUIRED IMPORTED_TARGET imgui)
target_link_libraries(quellorax PUBLIC PkgConfig::IMGUI ${CMAKE_DL_LIBS})
