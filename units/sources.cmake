set(TENZ_UNITS_SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/tenz_ugen.cpp
    ${CMAKE_CURRENT_LIST_DIR}/unit_work.cpp
    ${CMAKE_CURRENT_LIST_DIR}/setting_units.cpp)
