# The libraries' floors, lowest first, the libraries of one floor separated by "|". A library
# links only libraries on floors below its own: the build states the layering, and a link that
# runs back up (or sideways between two engines) stops the configure step. The engines outside
# SQL also never reach the SQL code through what they link.

set(tarvik_floors
  "tarvik_base"
  "vellistor|tarvik_json|tarvik_text|tarvik_sql"
  "tarvik_values"
  "tarvik_storage"
  "tarvik_core"
  "tarvik_spatial|tarvik_cache|tarvik_stream|tarvik_objects|tarvik_search|tarvik_mesh"
  "tarvik_migrate|tarvik_spread"
  "tarvik_server_lib"
  "tarvik")
set(tarvik_sql_free tarvik_cache tarvik_stream tarvik_objects tarvik_search tarvik_mesh)
set(tarvik_sql_code tarvik_sql tarvik_core)

# The floor of `target`, or -1 when it is not one of ours.
function(tarvik_floor_of target out)
  set(i 0)
  foreach(floor IN LISTS tarvik_floors)
    string(REPLACE "|" ";" members "${floor}")
    if(target IN_LIST members)
      set(${out} ${i} PARENT_SCOPE)
      return()
    endif()
    math(EXPR i "${i} + 1")
  endforeach()
  set(${out} -1 PARENT_SCOPE)
endfunction()

# Our libraries that `target` links, privately or publicly.
function(tarvik_links_of target out)
  set(links "")
  get_target_property(type ${target} TYPE)
  if(NOT type STREQUAL "INTERFACE_LIBRARY")
    get_target_property(l ${target} LINK_LIBRARIES)
    if(l)
      list(APPEND links ${l})
    endif()
  endif()
  get_target_property(il ${target} INTERFACE_LINK_LIBRARIES)
  if(il)
    list(APPEND links ${il})
  endif()
  set(ours "")
  foreach(l IN LISTS links)
    tarvik_floor_of("${l}" f)
    if(f GREATER_EQUAL 0)
      list(APPEND ours ${l})
    endif()
  endforeach()
  list(REMOVE_DUPLICATES ours)
  set(${out} "${ours}" PARENT_SCOPE)
endfunction()

function(tarvik_check_floors)
  foreach(floor IN LISTS tarvik_floors)
    string(REPLACE "|" ";" members "${floor}")
    foreach(target IN LISTS members)
      if(NOT TARGET ${target})
        continue()  # not configured in this build (the ThreadSanitizer and fuzz builds)
      endif()
      tarvik_floor_of(${target} mine)
      tarvik_links_of(${target} deps)
      foreach(dep IN LISTS deps)
        tarvik_floor_of(${dep} theirs)
        if(NOT theirs LESS mine)
          message(FATAL_ERROR "${target} links ${dep}, which is not on a floor below it")
        endif()
      endforeach()
    endforeach()
  endforeach()
  foreach(target IN LISTS tarvik_sql_free)
    if(NOT TARGET ${target})
      continue()
    endif()
    set(seen "")
    set(todo ${target})
    while(todo)
      list(POP_FRONT todo t)
      if(t IN_LIST seen)
        continue()
      endif()
      list(APPEND seen ${t})
      if(t IN_LIST tarvik_sql_code)
        message(FATAL_ERROR "${target} reaches the SQL code (${t}) through what it links")
      endif()
      tarvik_links_of(${t} deps)
      list(APPEND todo ${deps})
    endwhile()
  endforeach()
endfunction()

tarvik_check_floors()
