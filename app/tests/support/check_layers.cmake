# The client's folders stack in one order: a source may include its own folder and folders
# ranked below it, never one above or beside it, so no two folders can depend on each other.
# The base folders (the logic) never include a GUI folder. Run: cmake -DSRC=<app/src> -P this.
set(base_layers
  "foundation"
  "translation;generated;generated_bindings;platform;update"
  "bean;tools"
  "http"
  "service")
set(gui_layers
  "model"
  "ui;tray"
  "ads"
  "screen"
  "main")
set(rank 0)
set(base_folders)
foreach(layer ${base_layers} ${gui_layers})
  foreach(folder ${layer})
    set(rank_${folder} ${rank})
  endforeach()
  math(EXPR rank "${rank} + 1")
endforeach()
foreach(layer ${base_layers})
  list(APPEND base_folders ${layer})
endforeach()
string(REPLACE ";" "|" base_pattern "${base_folders}")

get_filename_component(SRC "${SRC}" ABSOLUTE)
file(GLOB_RECURSE sources RELATIVE ${SRC} ${SRC}/*.cpp ${SRC}/*.h)
if(NOT sources)
  message(FATAL_ERROR "no client sources under ${SRC}")
endif()
set(failures 0)
foreach(source ${sources})
  string(REGEX MATCH "^[^/]+" folder "${source}")
  if(NOT DEFINED rank_${folder})
    message(SEND_ERROR "${source}: folder ${folder} has no place in the layer order")
    math(EXPR failures "${failures} + 1")
    continue()
  endif()
  file(STRINGS ${SRC}/${source} includes REGEX "^#[ \t]*include[ \t]+\"[^\"/]+/")
  foreach(line ${includes})
    string(REGEX REPLACE "^#[ \t]*include[ \t]+\"([^\"/]+)/.*" "\\1" target "${line}")
    if(target STREQUAL folder OR NOT EXISTS ${SRC}/${target})
      continue()
    endif()
    if(NOT DEFINED rank_${target})
      continue()
    endif()
    if(NOT rank_${target} LESS rank_${folder})
      message(SEND_ERROR "${source} includes ${target}/, which is not below ${folder}/")
      math(EXPR failures "${failures} + 1")
    endif()
    if(folder MATCHES "^(${base_pattern})$" AND NOT target MATCHES "^(${base_pattern})$")
      message(SEND_ERROR "${source} is logic (pm_client_base) and includes the GUI folder ${target}/")
      math(EXPR failures "${failures} + 1")
    endif()
  endforeach()
  # The logic names no widget or GUI class header either.
  if(folder MATCHES "^(${base_pattern})$")
    file(STRINGS ${SRC}/${source} qt_gui REGEX "^#[ \t]*include[ \t]+<Q(Widget|Application|GuiApplication|Dialog|MessageBox|Label|PushButton|Painter|Pixmap|Image|Icon|Color|Font|Clipboard|DesktopServices|SystemTrayIcon|Menu|Action|StackedWidget|SessionManager)>")
    foreach(line ${qt_gui})
      message(SEND_ERROR "${source}: ${line} in the logic")
      math(EXPR failures "${failures} + 1")
    endforeach()
  endif()
endforeach()
if(failures GREATER 0)
  message(FATAL_ERROR "${failures} layering fault(s)")
endif()
list(LENGTH sources count)
message(STATUS "${count} client sources keep the layer order")
