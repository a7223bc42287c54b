# Writes a C++ source that holds files as byte arrays, so that the executable serves them with
# nothing installed beside it. Run with cmake -P:
#   OUTPUT    the .cpp to write
#   FUNCTION  the name of the function that returns them (declared in core/built_in_files.h)
#   FILES     entries "<path served>=<file>", separated by "^"
# Each gets its content type from its extension and a strong entity tag from its SHA-256, made
# here, once, at build time.
if(NOT OUTPUT OR NOT FUNCTION OR NOT FILES)
  message(FATAL_ERROR "embed_files.cmake needs OUTPUT, FUNCTION and FILES")
endif()
string(REPLACE "^" ";" entries "${FILES}")

set(arrays "")
set(table "")
set(index 0)
foreach(entry IN LISTS entries)
  string(FIND "${entry}" "=" equals)
  string(SUBSTRING "${entry}" 0 ${equals} served)
  math(EXPR after "${equals} + 1")
  string(SUBSTRING "${entry}" ${after} -1 file)
  if(file MATCHES "\\.html$")
    set(type "text/html; charset=utf-8")
  elseif(file MATCHES "\\.js$")
    set(type "text/javascript; charset=utf-8")
  elseif(file MATCHES "\\.css$")
    set(type "text/css; charset=utf-8")
  else()
    message(FATAL_ERROR "embed_files.cmake: no content type for ${file}")
  endif()
  file(READ "${file}" hex HEX)
  string(LENGTH "${hex}" hex_length)
  if(hex_length EQUAL 0)
    message(FATAL_ERROR "embed_files.cmake: ${file} is empty")
  endif()
  # 32 bytes a line (CMake's expressions have no repetition count: 64 dots are 32 bytes).
  string(REPEAT "." 64 line)
  string(REGEX REPLACE "(${line})" "\\1\n    " hex "${hex}")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "char(0x\\1)," bytes "${hex}")
  file(SHA256 "${file}" sha)
  string(SUBSTRING "${sha}" 0 32 tag)
  get_filename_component(name "${file}" NAME)
  string(APPEND arrays "// ${name}\nconstexpr char kFile${index}[] = {\n    ${bytes}};\n\n")
  string(APPEND table "    {\"${served}\", \"${type}\", \"\\\"${tag}\\\"\", {kFile${index}, sizeof kFile${index}}},\n")
  math(EXPR index "${index} + 1")
endforeach()

set(text "// Made by cmake/embed_files.cmake at build time from the files named below. Not to be edited.\n\n")
string(APPEND text "#include \"core/built_in_files.h\"\n\nnamespace painel {\nnamespace {\n\n${arrays}")
string(APPEND text "constexpr BuiltInFile kFiles[] = {\n${table}};\n\n}  // namespace\n\n")
string(APPEND text "std::span<const BuiltInFile> ${FUNCTION}() { return kFiles; }\n\n}  // namespace painel\n")

# Written only when it changes, so that an unchanged page rebuilds nothing.
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
  if(old STREQUAL text)
    return()
  endif()
endif()
file(WRITE "${OUTPUT}" "${text}")
