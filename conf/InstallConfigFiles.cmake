# Run by `cmake --install`: lays the configuration files into an installation the way a package
# manager treats configuration files. A file that is not there yet is installed. One that is there
# is the operator's (a log level, an organisation id, the run mode the key OS configuration check
# wrote, a policy) and is kept; when it differs from the new default, the default is installed beside
# it as <name>.new for the operator to compare (the agent reads neither framework.conf.new,
# install.conf.new nor *.json.new).
#
# In: PELMORA_CONFIG_FILES, a list of "<source file>|<destination folder below the prefix>".
foreach(entry IN LISTS PELMORA_CONFIG_FILES)
  string(REPLACE "|" ";" parts "${entry}")
  list(GET parts 0 source)
  list(GET parts 1 folder)
  get_filename_component(name "${source}" NAME)
  set(destination "${CMAKE_INSTALL_PREFIX}/${folder}")
  set(present "$ENV{DESTDIR}${destination}/${name}")
  set(permissions PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  if(NOT EXISTS "${present}" AND NOT IS_SYMLINK "${present}")
    file(INSTALL "${source}" DESTINATION "${destination}" ${permissions})
  elseif(IS_DIRECTORY "${present}" OR NOT EXISTS "${present}")
    # A folder or a dangling link in its place: the operator's doing, and nothing to compare with.
    message(STATUS "Kept: ${present} (not a file); the new default: ${present}.new")
    file(INSTALL "${source}" DESTINATION "${destination}" RENAME "${name}.new" ${permissions})
  else()
    file(SHA256 "${present}" kept)
    file(SHA256 "${source}" default)
    if(kept STREQUAL default)
      message(STATUS "Up-to-date: ${present}")
    else()
      message(STATUS "Kept: ${present}; the new default: ${present}.new")
      file(INSTALL "${source}" DESTINATION "${destination}" RENAME "${name}.new" ${permissions})
    endif()
  endif()
endforeach()
