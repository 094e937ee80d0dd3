-- The filter pandoc runs first when it writes without its sandbox: files a
-- document names are read from inside its project only. A picture, a cover or
-- a style sheet named elsewhere is dropped (a picture keeps its description);
-- relative names resolve in the empty private working folder.
local root = os.getenv("HALM_PANDOC_PROJECT") or ""

local function allowed(src)
  if src:match("^data:") then return true end
  if src:match("^%a[%w+.-]*:") then return false end
  for seg in src:gmatch("[^/]+") do
    if seg == ".." then return false end
  end
  if src:sub(1, 1) ~= "/" then return true end
  return root ~= "" and src:sub(1, #root + 1) == root .. "/"
end

function Image(img)
  if allowed(img.src) then return nil end
  return img.caption
end

local PATH_FIELDS = { "cover-image", "epub-cover-image", "css", "stylesheet" }

-- A value is a text, a run of inlines or a list of either: every piece must pass.
local function all_allowed(v)
  if not allowed(pandoc.utils.stringify(v)) then return false end
  if type(v) == "table" then
    for _, piece in ipairs(v) do
      if not all_allowed(piece) then return false end
    end
  end
  return true
end

function Meta(meta)
  for _, key in ipairs(PATH_FIELDS) do
    if meta[key] ~= nil and not all_allowed(meta[key]) then meta[key] = nil end
  end
  return meta
end

return { { Meta = Meta }, { Image = Image } }
