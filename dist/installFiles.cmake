# Run by `cmake --install`: writes the files that name installed paths, with
# the prefix of this install, and installs them.
function(mirel_full out dir)
  if(IS_ABSOLUTE "${dir}")
    set(${out} "${dir}" PARENT_SCOPE)
  else()
    set(${out} "${CMAKE_INSTALL_PREFIX}/${dir}" PARENT_SCOPE)
  endif()
endfunction()

mirel_full(MIREL_PROGRAMS "${MIREL_PROGRAMS_DIR}")
mirel_full(MIREL_BIN "${MIREL_BIN_DIR}")
mirel_full(apps "${MIREL_APPS_DIR}")
mirel_full(units "${MIREL_UNIT_DIR}")

file(REMOVE_RECURSE "${MIREL_STAGE}")
file(MAKE_DIRECTORY "${MIREL_STAGE}")
configure_file("${MIREL_SOURCE}/mirel-scmd.service.in" "${MIREL_STAGE}/mirel-scmd.service" @ONLY)
configure_file("${MIREL_SOURCE}/mirel.desktop.in" "${MIREL_STAGE}/mirel.desktop" @ONLY)
file(INSTALL DESTINATION "${units}" TYPE FILE FILES "${MIREL_STAGE}/mirel-scmd.service")
file(INSTALL DESTINATION "${apps}" TYPE FILE FILES "${MIREL_STAGE}/mirel.desktop")

# The client on PATH: a link to the program in its folder, where it finds its
# neighbours (it resolves its own path through the link).
file(RELATIVE_PATH target "${MIREL_BIN}" "${MIREL_PROGRAMS}/mirel_desktop")
file(CREATE_LINK "${target}" "${MIREL_STAGE}/mirel_desktop" SYMBOLIC)
file(INSTALL DESTINATION "${MIREL_BIN}" TYPE FILE FILES "${MIREL_STAGE}/mirel_desktop")
