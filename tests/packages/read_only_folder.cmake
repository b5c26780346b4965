# read_only_folder(<variable> <name> [<program>]): sets <variable> to the
# command that runs a test's command with a folder of its own that no one
# can write to (see with_read_only_folder.sh), holding a copy of <program>
# as app.exe if one is named, for the tests of the packages' canReplace.
# A test that uses it requires the fixture read_only_<name>, whose cleanup
# undoes the mount even when the test was killed.
string(MD5 read_only_tree_hash "${CMAKE_BINARY_DIR}")
string(SUBSTRING "${read_only_tree_hash}" 0 12 read_only_tree_hash)

function(read_only_folder variable name)
  set(wrapper ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/with_read_only_folder.sh)
  set(folder /tmp/relauncher-read-only-${read_only_tree_hash}-${name})
  add_test(NAME read_only_release_${name} COMMAND ${wrapper} --release ${folder})
  set_tests_properties(read_only_release_${name} PROPERTIES FIXTURES_CLEANUP read_only_${name})
  if(ARGC GREATER 2)
    set(${variable} ${wrapper} --app ${ARGV2} ${folder} PARENT_SCOPE)
  else()
    set(${variable} ${wrapper} ${folder} PARENT_SCOPE)
  endif()
endfunction()
