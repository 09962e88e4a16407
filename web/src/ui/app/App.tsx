// The root view: the pages, and the effects that tie the stores to the back
// end for the life of the page.
import { useReducer } from "react";
import { UpdateDialog } from "../dialogs/update/UpdateDialog";
import { Layout } from "../frame/Layout";
import { OnboardingWhenDue } from "../onboarding/OnboardingWhenDue";
import { AppRoutes } from "./routes";
import {
  useAccountFollowUp,
  useAutoConnectWatcher,
  useAutostartSync,
  useKillSwitchSync,
  usePageViews,
  useRestoreConnection,
  useSubscriptionRefresh,
  useTrayRequests,
  useWindowShownAutoConnect,
} from "./startupEffects";

export function App() {
  // Only re-renders the view; see the watcher.
  const [, rerender] = useReducer((n: number) => n + 1, 0);

  usePageViews();
  useRestoreConnection();
  useKillSwitchSync();
  useAutostartSync();
  useTrayRequests();
  const { token, fetchSubscription } = useAccountFollowUp();
  useSubscriptionRefresh(token, fetchSubscription);
  useAutoConnectWatcher(rerender);
  useWindowShownAutoConnect();

  return (
    <>
      <UpdateDialog />
      <OnboardingWhenDue />
      <Layout>
        <AppRoutes />
      </Layout>
    </>
  );
}
