// Asks the shell's updater once per start whether a newer version is
// published, and offers it (UpdateOffer) unless the user postponed that
// version lately.
import { Suspense, useEffect, useRef, useState } from "react";
import { authStore } from "../../../account/authStore";
import { updater, type UpdateFound } from "../../../bridge/plugins";
import { lazyPart } from "../../app/lazyPart";
import { notesOf, shouldOffer, type UpdateNotes } from "./updateRules";

const UpdateOffer = lazyPart(() => import("./UpdateOffer").then((m) => m.UpdateOffer));

export function UpdateDialog() {
  const [offer, setOffer] = useState<{ update: UpdateFound; notes: UpdateNotes } | null>(null);
  const checked = useRef(false);

  useEffect(() => {
    // Once per page, even where a development render runs effects twice.
    if (checked.current) return;
    checked.current = true;
    const token = authStore.getState().token;
    updater
      .check(token ? { Authorization: `Bearer ${token}` } : undefined)
      .then((found) => {
        if (found && shouldOffer(found.version, localStorage))
          setOffer({ update: found, notes: notesOf(found.version, found.body) });
      })
      .catch((e: unknown) => console.error("Update check failed:", e));
  }, []);

  if (!offer) return null;
  return (
    <Suspense fallback={null}>
      <UpdateOffer.Component {...offer} />
    </Suspense>
  );
}
