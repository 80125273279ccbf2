# The sensor views of the web agent: the cache of the sensor cache service's
# data, refreshed from the event loop through the service's pipe client, and
# the page functions and URL handlers that show it.
add_library(sensors STATIC
  ${CMAKE_CURRENT_LIST_DIR}/sensorcache.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sensorviews.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sensorweb.cpp
)
target_include_directories(sensors PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(sensors PUBLIC ekpages ekhttp ekipmclient)
