set(TENZ_UNITS_SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/ring_buffer.cpp)
