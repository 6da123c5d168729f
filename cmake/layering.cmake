include_guard(GLOBAL)
# Layering read from the build files: a library may link only targets defined in the
# folders below it. Checked once every folder is added, so a later change that makes,
# say, the utility library link an engine stops the configure step.

# The targets `target` links, directly or through the libraries it links.
function(_layering_collect target out_var)
  set(seen "")
  set(queue ${target})
  while(queue)
    list(POP_FRONT queue current)
    if(NOT TARGET ${current} OR current IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${current})
    get_target_property(type ${current} TYPE)
    set(links "")
    if(NOT type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(direct ${current} LINK_LIBRARIES)
      if(direct)
        list(APPEND links ${direct})
      endif()
    endif()
    get_target_property(interface ${current} INTERFACE_LINK_LIBRARIES)
    if(interface)
      list(APPEND links ${interface})
    endif()
    foreach(item IN LISTS links)
      # A static library's private links appear as $<LINK_ONLY:name>.
      string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" item "${item}")
      if(TARGET ${item})
        list(APPEND queue ${item})
      endif()
    endforeach()
  endwhile()
  list(REMOVE_ITEM seen ${target})
  set(${out_var} ${seen} PARENT_SCOPE)
endfunction()

# Fails the configure step when `target` links a target of this project defined outside
# the folders ALLOWED (relative to the source root). Imported targets are system
# libraries and always allowed, as are those of the top folder (cmake/httplib.cmake's
# build of a system library's source).
function(_layering_check target)
  cmake_parse_arguments(ARG "" "" "ALLOWED" ${ARGN})
  _layering_collect(${target} linked)
  foreach(dependency IN LISTS linked)
    get_target_property(imported ${dependency} IMPORTED)
    if(imported)
      continue()
    endif()
    get_target_property(dir ${dependency} SOURCE_DIR)
    file(RELATIVE_PATH relative ${PROJECT_SOURCE_DIR} ${dir})
    if(relative STREQUAL "")
      continue()
    endif()
    string(REGEX REPLACE "/.*" "" folder "${relative}")
    if(NOT folder IN_LIST ARG_ALLOWED)
      message(FATAL_ERROR "layering: ${target} links ${dependency} from ${relative}/; "
                          "it may link only targets of: ${ARG_ALLOWED}")
    endif()
  endforeach()
endfunction()

# check_layering(<target> ALLOWED <folders...>): checks at the end of the configure step.
function(check_layering target)
  cmake_language(EVAL CODE "cmake_language(DEFER DIRECTORY \"${PROJECT_SOURCE_DIR}\" CALL _layering_check ${target} ${ARGN})")
endfunction()
