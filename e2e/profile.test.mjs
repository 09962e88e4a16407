// The Profile page in the real window against the stand-in service: the
// trial, a plan bought with a promo code on the payment page the browser
// opens, a refused code and a refused payment with the service's words, and
// the auto-renewal switched and the card unlinked.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import {
  automateOk,
  scriptClick as click,
  fakeBrowser,
  freshHome,
  screenshotX,
  startProgram,
  startService as startStandin,
  submitForm,
  textOf,
  fillField as typeInto,
  until,
  userClick,
  SERVICE,
} from "./support.mjs";

let home, browser, service, driver;

before(async () => {
  home = freshHome("nimbolane-e2e-profile-");
  browser = fakeBrowser(home);
  service = await startStandin(home);
  driver = await startProgram();
  await automateOk(driver, "updateSettings", { language: "en", theme: "dark" });
});

after(async () => {
  await driver?.stop().catch(() => undefined);
  service?.stop();
});
process.on("exit", () => service?.proc.kill("SIGKILL"));

const text = (id) => textOf(driver, `[data-testid="${id}"]`);
async function waitText(id, expected, ms = 15_000) {
  let last;
  try {
    return await until(`${id} reading ${expected}`, async () => {
      last = await text(id);
      return (expected instanceof RegExp ? expected.test(last ?? "") : last === expected) && last;
    }, ms);
  } catch (e) {
    throw new Error(`${e.message}; it read ${JSON.stringify(last)}`);
  }
}
const state = async () => (await service.request("GET", "/_control/state")).body;
const account = async (email) => (await state()).users.find((u) => u.email === email);

/** Signs the window in as `email` through a browser sign-in confirmed on the service's page, and opens the Profile page. */
async function signInWindow(email) {
  const { authUrl } = await automateOk(driver, "beginSignIn");
  await submitForm(authUrl, /\/confirm$/, { email });
  assert.equal(await automateOk(driver, "checkSignIn"), "confirmed");
  await click(driver, '[data-testid="nav-profile"]');
  await waitText("profile-email", email);
}

async function openPlans() {
  await click(driver, '[data-testid="profile-buy"]');
  await until("the price list", () => driver.execute(`return !!document.querySelector('[data-testid="plan-premium"]')`));
}

test("a trial activates the account", async () => {
  await signInWindow("trial@example.test");
  await waitText("profile-status", "Inactive");
  await screenshotX("profile-en-dark-inactive");
  await click(driver, '[data-testid="profile-trial"]');
  await waitText("profile-message", "Trial activated successfully!");
  await waitText("profile-status", "Active");
  // The service's word for the plan, in the program's language.
  assert.equal(await text("profile-plan"), "Trial");
  assert.match(await text("profile-days"), /^\(3 days remaining\)$/);
  assert.equal((await account("trial@example.test")).subscription.plan, "trial");
  // No card yet: the renewal cannot be switched on.
  await waitText("auto-renew-card-text", "No card linked");
  assert.equal(await driver.execute(`return document.querySelector('[data-testid="auto-renew-switch"]').disabled`), true);

  // A second trial is refused; the service's own words say why.
  await service.request("POST", "/_control/subscription", { email: "trial@example.test", seconds: -60 });
  await click(driver, '[data-testid="profile-refresh"]');
  await waitText("profile-message", "Profile updated successfully");
  await waitText("profile-status", "Inactive");
  await click(driver, '[data-testid="profile-trial"]');
  await waitText("profile-message", "The trial has already been used");
});

test("a plan bought with a promo code: total, payment page, active after a refresh", async () => {
  await signInWindow("buyer@example.test");
  await openPlans();
  await click(driver, '[data-testid="plan-premium"]');
  await click(driver, '[data-testid="period-3"]');
  await typeInto(driver, '[data-testid="promo-input"]', "WELCOME20");
  await click(driver, '[data-testid="promo-apply"]');
  await waitText("promo-result", "Discount 20% applied!");
  assert.equal(await text("total-former"), "1,350 ₽");
  assert.equal(await text("total-price"), "1,080 ₽");
  await screenshotX("plans-en-dark");

  await click(driver, '[data-testid="plans-pay"]');
  const url = await until("the payment page opened in the browser", () => browser.opened().find((u) => u.includes("/pay/")));
  assert.ok(url.startsWith(`${SERVICE}/pay/`), url);
  await until("the dialog closed", async () => !(await driver.execute(`return !!document.querySelector('[data-testid="plans-dialog"]')`)));
  const [payment] = Object.values((await state()).payments);
  assert.deepEqual([payment.plan, payment.period, payment.promo, payment.amount, payment.recurrent], ["premium", "3", "WELCOME20", 1080, true]);

  // The user pays on the page the browser shows.
  assert.match(await submitForm(url, /\/confirm$/), /paid/);
  await click(driver, '[data-testid="profile-refresh"]');
  await waitText("profile-message", "Profile updated successfully");
  await waitText("profile-status", "Active");
  assert.equal(await text("profile-plan"), "Premium");
  assert.equal(await text("profile-buy"), "Extend Subscription");
  // The recurrent payment saved the card and switched renewal on.
  await waitText("auto-renew-card-text", "•••• 4242");
  await waitText("auto-renew-plan", "Premium · 3 mo.");
});

test("a refused promo code says the service's reason and changes nothing", async () => {
  await openPlans();
  const refusal = async (code) => {
    await typeInto(driver, '[data-testid="promo-input"]', code);
    await click(driver, '[data-testid="promo-apply"]');
    return until("the refusal", async () => {
      const el = await driver.execute(`const e = document.querySelector('[data-testid="promo-result"]'); return e && e.dataset.valid === "false" ? e.textContent : null;`);
      return el;
    });
  };
  assert.equal(await refusal("EXPIRED"), "Promo code has expired");
  assert.equal(await refusal("BOGUS"), "Invalid promo code");
  assert.equal(await text("total-former"), null);
  // Plan and period stay from the last opening.
  assert.equal(await text("total-price"), "1,350 ₽");
  const sent = (await service.request("GET", "/_control/requests?path=/api/v1/payments/promo/validate")).body;
  const last = JSON.parse(Buffer.from(sent.at(-1).body_hex, "hex").toString());
  assert.equal(last.code, "BOGUS");
});

test("a refused payment shows the service's message under the total", async () => {
  await service.request("POST", "/_control/fault", { path: "/api/payment/create", fault: "402", text: "Card declined by the bank", times: 1 });
  const before = browser.opened().length;
  await click(driver, '[data-testid="plans-pay"]');
  await waitText("plans-error", "Payment API error (HTTP 402): Card declined by the bank");
  assert.equal(browser.opened().length, before);
  await screenshotX("plans-en-dark-refused");
  await click(driver, '[data-testid="plans-cancel"]');
});

test("auto-renewal switched off and on, then the card unlinked", async () => {
  const renew = async () => (await account("buyer@example.test")).auto_renew;
  const switchOn = () => driver.execute(`return document.querySelector('[data-testid="auto-renew-switch"]').checked`);
  await click(driver, '[data-testid="auto-renew-switch"]');
  await until("renewal off at the service", async () => (await renew()).auto_renew === false);
  await until("the switch off", async () => (await switchOn()) === false);
  await click(driver, '[data-testid="auto-renew-switch"]');
  await until("renewal on at the service", async () => (await renew()).auto_renew === true);
  assert.equal((await renew()).auto_renew_months, 3);
  await until("the switch on", switchOn);
  await screenshotX("profile-en-dark-active");

  await click(driver, '[data-testid="auto-renew-unlink"]');
  await waitText("auto-renew-card-text", "No card linked");
  const after = await renew();
  assert.deepEqual([after.has_payment_method, after.auto_renew], [false, false]);
  assert.equal(await driver.execute(`return document.querySelector('[data-testid="auto-renew-switch"]').disabled`), true);
});

test("the page and the dialog in Russian and in the light theme", async () => {
  await automateOk(driver, "updateSettings", { language: "ru", theme: "light" });
  await waitText("profile-status", "Активна");
  assert.equal(await text("profile-buy"), "Продлить подписку");
  await screenshotX("profile-ru-light");
  await openPlans();
  assert.match(await driver.execute(`return document.querySelector('[data-testid="plans-dialog"]').textContent`), /1 день/);
  await screenshotX("plans-ru-light");
  await click(driver, '[data-testid="plans-cancel"]');
  await automateOk(driver, "updateSettings", { language: "en", theme: "dark" });
});

test("the referral code is copied to the clipboard", async () => {
  const code = (await account("buyer@example.test")).referral_code;
  assert.ok(code);
  assert.equal(await text("referral-code"), code);
  await driver.execute(`document.querySelector('[data-testid="referral-copy"]').scrollIntoView({ block: "center" })`);
  await new Promise((r) => setTimeout(r, 300));
  await userClick(driver, '[data-testid="referral-copy"]');
  // "Copied!" shows only once the clipboard took the text (reading it back
  // from a page needs a paste gesture, which a test cannot give).
  await waitText("referral-copy", "Copied!");
  await waitText("referral-copy", "Copy", 5_000);
});

test("signed out, the page only offers the sign-in", async () => {
  await click(driver, '[data-testid="profile-logout"]');
  await until("signed out", () => driver.execute(`return document.querySelector('[data-testid="page-profile"]')?.dataset.signedIn === "false"`));
  assert.equal(await text("profile-login"), "Login");
  await screenshotX("profile-en-dark-signed-out");
});

test("signed out, Login opens the sign-in dialog, and a confirmed sign-in shows the account", async () => {
  await click(driver, '[data-testid="profile-login"]');
  await until("the sign-in dialog", () => driver.execute(`return !!document.querySelector('[data-testid="login-dialog"]')`));
  const before = browser.opened().length;
  await click(driver, '[data-testid="login-start"]');
  const url = await until("the sign-in page opened in the browser", () => browser.opened().slice(before).find((u) => u.includes("/auth/app/")));
  await submitForm(url, /\/confirm$/, { email: "buyer@example.test" });
  // The dialog asks every 2 s; once confirmed it closes and the page shows the account.
  await waitText("profile-email", "buyer@example.test", 20_000);
  assert.equal(await driver.execute(`return !!document.querySelector('[data-testid="login-dialog"]')`), false);
});
