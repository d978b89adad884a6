-- Requests of bench/sandbox_scale.sh for wrk. SANDBOX_MODE picks them:
--   list    the first 20-item page of the course list
--   page    a 20-item page anywhere in the list
--   get     one course by id, at random between SANDBOX_FIRST_ID and SANDBOX_LAST_ID
--   create  a new course
--   mixed   70 % get, 20 % list (first or any page), 10 % create
--   static  "/" (the plain HTTP baseline answers anything alike)
local token = os.getenv("SANDBOX_TOKEN") or ""
local api = "/api/tenant/" .. (os.getenv("SANDBOX_TENANT") or "")
local mode = os.getenv("SANDBOX_MODE") or "list"
local first = tonumber(os.getenv("SANDBOX_FIRST_ID") or "1")
local last = tonumber(os.getenv("SANDBOX_LAST_ID") or "1")
local pages = math.max(1, math.floor((last - first + 1) / 20))
local auth = { ["Authorization"] = token }
local form = { ["Authorization"] = token, ["Content-Type"] = "application/x-www-form-urlencoded" }
local created = 0

-- Each wrk thread has a state of its own; the address of a fresh table
-- tells them apart.
math.randomseed(os.time() + (tonumber(tostring({}):match("0x(%x+)") or "0", 16) % 1000003))

local function list(page)
  return wrk.format("GET", api .. "/course/list?page=" .. page .. "&page_size=20", auth)
end
local function get()
  return wrk.format("GET", api .. "/course/" .. math.random(first, last) .. "/detail", auth)
end
local function create()
  created = created + 1
  return wrk.format("POST", api .. "/course/create", form, "name=bench-" .. math.random(1, 1e9) .. "-" .. created ..
                    "&type=1&period=1")
end

request = function()
  if mode == "list" then return list(1) end
  if mode == "page" then return list(math.random(1, pages)) end
  if mode == "get" then return get() end
  if mode == "create" then return create() end
  if mode == "static" then return wrk.format("GET", "/", auth) end
  local r = math.random(100)
  if r <= 70 then return get() end
  if r <= 80 then return list(1) end
  if r <= 90 then return list(math.random(1, pages)) end
  return create()
end
