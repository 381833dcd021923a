# Embeds the page documents (the .html files beside this script) into velmarin_core.
#
# At build time generate_pages.cmake fills in the maker's addresses, inserts the shared
# loading-indicator styles and writes the documents as byte arrays to pages_data.inc,
# which pages.cpp includes. Editing an .html file, the styles or the addresses rebuilds it.

set(VELMARIN_MAKER_URL "https://velmarin.example"
  CACHE STRING "Maker's web site address shown in the page titles")
set(VELMARIN_MAKER_EMAIL "info@velmarin.example"
  CACHE STRING "Maker's contact e-mail address shown in the page titles")

set(VELMARIN_PAGES_SOURCE_DIR ${CMAKE_CURRENT_LIST_DIR})
set(VELMARIN_PAGES_GENERATED_DIR ${CMAKE_CURRENT_BINARY_DIR}/generated/pages)
set(VELMARIN_PAGES_INC ${VELMARIN_PAGES_GENERATED_DIR}/pages_data.inc)

# The addresses reach the generator through a file that is rewritten only when they change,
# so that changing either cache value reruns the generator.
file(MAKE_DIRECTORY ${VELMARIN_PAGES_GENERATED_DIR})
file(CONFIGURE OUTPUT ${VELMARIN_PAGES_GENERATED_DIR}/maker_addresses.cmake
  CONTENT "set(MAKER_URL [==[@VELMARIN_MAKER_URL@]==])\nset(MAKER_EMAIL [==[@VELMARIN_MAKER_EMAIL@]==])\n"
  @ONLY)

add_custom_command(
  OUTPUT ${VELMARIN_PAGES_INC}
  COMMAND ${CMAKE_COMMAND}
    -DPAGES_SOURCE_DIR=${VELMARIN_PAGES_SOURCE_DIR}
    -DMAKER_ADDRESSES=${VELMARIN_PAGES_GENERATED_DIR}/maker_addresses.cmake
    -DOUTPUT=${VELMARIN_PAGES_INC}
    -P ${VELMARIN_PAGES_SOURCE_DIR}/generate_pages.cmake
  DEPENDS
    ${VELMARIN_PAGES_SOURCE_DIR}/generate_pages.cmake
    ${VELMARIN_PAGES_SOURCE_DIR}/root.html
    ${VELMARIN_PAGES_SOURCE_DIR}/m_sk8.html
    ${VELMARIN_PAGES_SOURCE_DIR}/m_en8.html
    ${VELMARIN_PAGES_SOURCE_DIR}/sk8.html
    ${VELMARIN_PAGES_SOURCE_DIR}/en8.html
    ${VELMARIN_PAGES_SOURCE_DIR}/loading_indicators.css
    ${VELMARIN_PAGES_GENERATED_DIR}/maker_addresses.cmake
  COMMENT "Embedding the page documents"
  VERBATIM)

target_sources(velmarin_core PRIVATE ${VELMARIN_PAGES_INC})
target_include_directories(velmarin_core PRIVATE ${VELMARIN_PAGES_GENERATED_DIR})
