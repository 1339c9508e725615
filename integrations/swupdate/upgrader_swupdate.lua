-- SWUpdate's handler "upgrader": flashes an upgrader firmware image from
-- the update's stream while SWUpdate reads it (no copy on the device), and
-- arms the device's update mode only once SWUpdate has accepted the whole
-- update. Installed as /usr/share/lua/5.3/upgrader_swupdate.lua and loaded
-- by swupdate_handlers.lua (require "upgrader_swupdate").
--
-- sw-description (integrations/swupdate/make-swu writes it):
--   images: ( { filename = "image.bin"; type = "upgrader"; sha256 = "...";
--               installed-directly = true;
--               properties: { release = "NAME"; }; } );
--   scripts: ( { type = "upgrader-arm"; properties: { release = "NAME"; }; } );
--
-- "upgrader" (images): the shell side (upgrader-swupdate flash) makes a
--   FIFO and feeds it into `upgrader`; the artifact is copied into the FIFO
--   (image:copy2file), then the cookie the flashing set is cleared and read
--   back, whatever the outcome. SWUpdate checks the artifact's sha256 only
--   after its last byte reached the handler, so a flashing may have written
--   an image SWUpdate then refuses: nothing may be armed here.
-- "upgrader-arm" (scripts): SWUpdate runs scripts' "postinst" after every
--   image was installed and its hash checked: here alone the device is armed
--   (upgrader-swupdate arm: `upgrader set`, which on a device with keys
--   verifies the image stored, read back), for the release the image of this
--   update named.
-- Nothing reaches a shell but fixed words; the release's name goes to the
-- shell side through a file.

local helper = "/usr/libexec/upgrader-swupdate/upgrader-swupdate"
local run = "/run/upgrader-swupdate"

-- The release's name of the image flashed in this update, once flashed.
local flashed = nil

local function fail(message)
    swupdate.error("%s", "upgrader: " .. message)
    return 1
end

-- Runs the shell side with the fixed word WHAT; 0 when it ended with 0.
local function step(what)
    local ok = os.execute(helper .. " " .. what)
    if ok then return 0 end
    return 1
end

local function flash(image)
    flashed = nil
    local release = image.properties and image.properties["release"]
    if type(release) ~= "string" or not release:match("^[%w%._+-]+$") then
        -- The stream must still be read to its end.
        image:copy2file("/dev/null")
        return fail("the image has no property \"release\" (letters, digits, \".\", \"_\", \"+\", \"-\")")
    end
    local shell = io.popen(helper .. " flash", "r")
    if not shell or shell:read("l") ~= "ready" then
        if shell then shell:close() end
        image:copy2file("/dev/null")
        return fail("the flashing cannot start")
    end
    local err = image:copy2file(run .. "/image")
    -- The shell side ends once the upgrader has, and the cookie was cleared.
    local status, cookie, last = nil, nil, nil
    for line in shell:lines() do
        local word, value = line:match("^(%a+) ?(.*)$")
        if word == "progress" then
            last = value
        elseif word == "status" then
            status = value
        elseif word == "clear" or word == "armed" then
            cookie = word
        end
    end
    shell:close()
    swupdate.info("upgrader: status %s, last progress published %s, cookie %s",
        tostring(status), tostring(last), tostring(cookie))
    if cookie ~= "clear" then
        return fail("the FOTA cookie may still be set after the flashing")
    end
    if err ~= 0 then
        return fail("SWUpdate refused the image's bytes as they streamed (see its line above: a hash that"
            .. " does not match, a stream cut short); the cookie reads clear")
    end
    if status ~= "0" then
        return fail("the flashing failed (status " .. tostring(status) .. ")")
    end
    local f = io.open(run .. "/name", "w")
    if not f or not f:write(release, "\n") or not f:close() then
        step("disarm")
        return fail("cannot record the release's name in " .. run)
    end
    flashed = release
    return 0
end

local function arm(image, scriptfn)
    -- A streamed image (installed-directly) is installed before the
    -- scripts' "preinst"; "postinst" comes after every image.
    if scriptfn ~= "postinst" then
        return 0
    end
    local release = image.properties and image.properties["release"]
    local was = flashed
    flashed = nil
    if not was or was ~= release then
        step("disarm")
        return fail(string.format("no image of release \"%s\" was flashed in this update; nothing armed",
            tostring(release)))
    end
    if step("arm") ~= 0 then
        step("disarm")
        return fail("the device could not be armed")
    end
    swupdate.info("%s", "upgrader: armed; the update mode takes the image at the next boot")
    return 0
end

swupdate.register_handler("upgrader", flash, swupdate.HANDLER_MASK.IMAGE_HANDLER)
swupdate.register_handler("upgrader-arm", arm,
    swupdate.HANDLER_MASK.SCRIPT_HANDLER + swupdate.HANDLER_MASK.NO_DATA_HANDLER)
