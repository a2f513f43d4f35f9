"""Face photographs for the users of the stand-in backend.

Each person of the model has one real photograph from tests/fixtures/faces
(teachers "man_beard.jpg", students "man_smile.jpg", or the user's own "photo"
key). Their avatar is that photograph scaled down (as "get_link_image_resize"
does) and their six sample images are six variants of it (mirrored and cropped
a little differently, as six shots of one face would be), so that a device can
build a real feature database from what it downloads. Without Pillow the
photograph itself is served for every picture. Pictures are made once and
served byte for byte the same afterwards.
"""
import io
import os
import threading

FACES_DIR = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "fixtures", "faces"))
DEFAULT_PHOTO = {"teachers": "man_beard.jpg", "students": "man_smile.jpg"}

_cache = {}
_lock = threading.Lock()


def _variant(data, kind, index):
    try:
        from PIL import Image, ImageOps
    except ImportError:
        return data
    img = Image.open(io.BytesIO(data)).convert("RGB")
    if kind == "avatar":
        img.thumbnail((240, 240))
    else:
        # Sample n: every other one mirrored, and a centred crop of 100 % down
        # to 90 % of the photograph, so the face stays whole.
        if index % 2 == 1:
            img = ImageOps.mirror(img)
        keep = 1.0 - 0.02 * index
        w, h = img.size
        cw, ch = int(w * keep), int(h * keep)
        left, top = (w - cw) // 2, (h - ch) // 2
        img = img.crop((left, top, left + cw, top + ch))
    out = io.BytesIO()
    img.save(out, "JPEG", quality=90)
    return out.getvalue()


def photo_for(model, ident):
    """JPEG bytes of the avatar or sample picture `ident`, or None when no user
    of the model has that picture (or the fixture photograph is missing)."""
    for group in ("teachers", "students"):
        for user in model.get(group, {}).values():
            images = user.get("authenImages") or []
            if ident == user.get("avatarId"):
                kind, index = "avatar", 0
            elif ident in images:
                kind, index = "sample", images.index(ident)
            else:
                continue
            name = user.get("photo") or DEFAULT_PHOTO[group]
            path = os.path.join(FACES_DIR, os.path.basename(name))
            key = (path, kind, index)
            with _lock:
                if key not in _cache:
                    try:
                        with open(path, "rb") as f:
                            raw = f.read()
                    except OSError:
                        return None
                    _cache[key] = _variant(raw, kind, index)
                return _cache[key]
    return None
