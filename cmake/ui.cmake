# The page in ui/: `npm ci` when its lock file changes, `npm run build` into the build folder,
# then the page embedder stores every output file brotli-compressed in a generated source.
# Several build trees share ui/node_modules (the sanitizer trees build side by side), so the
# install and the page build take one lock: an `npm ci` of one tree never empties node_modules
# under another tree's build.
find_program(KVR_NPM npm REQUIRED)
find_program(KVR_FLOCK flock REQUIRED)

# EMBEDDER names the embedder's target.
function(kvr_embed_page OUT_VAR EMBEDDER)
  set(ui "${CMAKE_SOURCE_DIR}/ui")
  set(dist "${CMAKE_CURRENT_BINARY_DIR}/ui-dist")
  set(out "${CMAKE_CURRENT_BINARY_DIR}/embedded_page.cpp")
  set(installed "${ui}/node_modules/.package-lock.json")
  file(GLOB_RECURSE page_sources CONFIGURE_DEPENDS "${ui}/src/*" "${ui}/public/*")
  add_custom_command(
    OUTPUT "${installed}"
    COMMAND "${KVR_FLOCK}" "${ui}/.npm-lock" "${KVR_NPM}" ci --no-audit --no-fund --loglevel=error
    WORKING_DIRECTORY "${ui}"
    DEPENDS "${ui}/package-lock.json" "${ui}/package.json"
    COMMENT "Installing the page's packages"
    VERBATIM)
  add_custom_command(
    OUTPUT "${out}"
    COMMAND "${KVR_FLOCK}" "${ui}/.npm-lock"
            "${KVR_NPM}" run --silent build -- --outDir "${dist}" --emptyOutDir --logLevel warn
    COMMAND "${EMBEDDER}" "${dist}" "${ui}/content-security-policy.txt" "${out}"
    WORKING_DIRECTORY "${ui}"
    DEPENDS "${installed}" ${page_sources} "${ui}/index.html" "${ui}/vite.config.ts"
            "${ui}/tsconfig.json" "${ui}/content-security-policy.txt" "${EMBEDDER}"
    COMMENT "Building and embedding the page"
    VERBATIM)
  set(${OUT_VAR} "${out}" PARENT_SCOPE)
endfunction()
