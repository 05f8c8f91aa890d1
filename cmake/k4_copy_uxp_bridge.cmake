# Copies the plug-in package SRC to DST exactly: what is not in SRC any more is not left in
# DST, and a link in SRC fails the build (the installer refuses a package holding one).
file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE ${SRC} ${SRC}/*)
foreach(f IN LISTS files)
  if(IS_SYMLINK ${SRC}/${f})
    message(FATAL_ERROR "uxp-bridge/${f} is a link; the plug-in package holds plain files only")
  endif()
endforeach()
file(REMOVE_RECURSE ${DST})
foreach(f IN LISTS files)
  get_filename_component(dir ${f} DIRECTORY)
  file(COPY ${SRC}/${f} DESTINATION ${DST}/${dir})
endforeach()
