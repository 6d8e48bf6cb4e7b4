# The display engine (rk6device) draws with the built-in fonts and calls the
# hardware hooks that the server side (rk6dcore) provides, while rk6dcore
# calls the engine: the two static libraries form a cycle, which CMake
# resolves by repeating them on the link line.
target_link_libraries(rk6device PUBLIC rk6dcore)
