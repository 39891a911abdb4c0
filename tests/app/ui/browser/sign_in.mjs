// A new account, the page's number formats, oauth.html on its own, sign-in through the page
// with an own application (refused, then granted), the link overlay, and a second account
// signed in the fallback way (application password, then token) and removed again.
import { ask, card, check, env, note, openDetails, same, scenario, shots, text, until } from './lib.mjs';

const address = env('STASHWELL_PAGE');
const origin = new URL(address).origin;
const login = env('LOGIN');
const refusal = env('REFUSAL');

await scenario(async (open) => {
  const page = await open();
  if (process.env.DEBUG_REQ) {
    page.on('request', (r) => note(`req ${r.method()} ${r.url()}`));
    page.on('framenavigated', (f) => f === page.mainFrame() && note(`nav ${f.url()}`));
  }
  await page.goto(address);
  same(page.url(), origin + '/', 'the key leaves the address bar');
  same(await page.title(), 'Хранилка', 'page title');

  // A new account.
  const a = card(page, 'stashwell');
  await text(a.heading, 'Новый аккаунт', 'new account heading');
  await text(a.stepNum(1), '1', 'step 1 without a tick');
  await text(a.stepNum(2), '2', 'step 2 without a tick');
  await text(a.stepNum(3), '3', 'step 3');
  check(await a.button('Начать копию').isDisabled(), 'the start button is disabled');
  check(await a.button('Сверить с копией').isDisabled(), 'the dry-run button is disabled');
  check(!(await a.button('Остановить').isVisible()), 'no stop button');
  await text(a.box('job'), 'Кнопки станут доступны, когда будут выполнены шаги 1 и 2.', 'job box');
  await text(page.locator('footer'), 'Хранилка · версия ', 'footer', { contains: true });
  check((await page.locator('footer').innerText()).trim() === `Хранилка · версия ${env('VERSION')}`, 'the footer version');
  await shots(page, 'new-account');

  // The number formats, in the page's own script.
  const sizes = [
    [0, '0 Б'],
    [1023, '1023 Б'],
    [1024, '1 КБ'],
    [1536, '2 КБ'],
    [1048575, '1024 КБ'],
    [1048576, '1.0 МБ'],
    [1572864, '1.5 МБ'],
    [1073741823, '1024.0 МБ'],
    [1073741824, '1.0 ГБ'],
    [5 * 1073741824 + 536870912, '5.5 ГБ'],
  ];
  const times = [
    [1, '1 с'],
    [90, '90 с'],
    [91, '2 мин'],
    [150, '3 мин'],
    [5400, '90 мин'],
    [5401, '1.5 ч'],
    [36000, '10.0 ч'],
  ];
  const got = await page.evaluate(
    ([s, t]) => [s.map(([b]) => sizeText(b)), t.map(([x]) => leftText(x))],
    [sizes, times],
  );
  same(got[0], sizes.map(([, w]) => w), 'sizeText');
  same(got[1], times.map(([, w]) => w), 'leftText');

  // oauth.html opened by hand, without a fragment.
  const lone = await open();
  await lone.goto(origin + '/oauth');
  await text(lone.getByRole('heading', { level: 1 }), 'Вход не выполнен', 'oauth.html heading');
  await text(lone.locator('body'), 'Яндекс не вернул доступ. Вернитесь в программу и попробуйте ещё раз.', 'default text', {
    contains: true,
  });
  same(await lone.getByRole('link', { name: 'Вернуться в программу' }).getAttribute('href'), '/', 'link back');

  // The user's own application turns on the sign-in button.
  const own = a.details('Своё приложение Яндекса');
  await openDetails(own);
  await own.getByLabel('ClientID вашего приложения').fill(env('OWN_APP'));
  await own.getByRole('button', { name: 'Использовать моё приложение', exact: true }).click();
  await text(a.root, 'Вход идёт через ваше собственное приложение Яндекса.', 'own application note', { contains: true });
  const signIn = a.button('Войти через Яндекс');
  await signIn.waitFor();

  // Refused at Yandex.
  await ask('refuse', refusal);
  await signIn.click();
  await page.waitForURL(origin + '/oauth');
  await text(page.getByRole('heading', { level: 1 }), 'Вход не выполнен', 'refused heading');
  await text(page.locator('body'), refusal, 'the refusal', { contains: true });
  same(await page.evaluate(() => location.href), origin + '/oauth', 'the address after a refusal');
  await page.getByRole('link', { name: 'Вернуться в программу' }).click();
  await page.waitForURL(origin + '/');

  // Granted: back on the window, signed in, and the token nowhere in the address or history.
  await ask('grant');
  await card(page, 'stashwell').button('Войти через Яндекс').click();
  const b = card(page, 'stashwell');
  await text(b.heading, login, 'signed-in heading');
  same(page.url(), origin + '/', 'back on the window');
  await text(b.step(1), `Вход выполнен: ${login}`, 'signed in', { contains: true });
  await text(b.step(1), 'Почта: доступна', 'mail reachable', { contains: true });
  await text(b.step(1), 'Диск: доступен', 'Disk reachable', { contains: true });
  // The lifetime Yandex gave with the token: a year, so no warning yet.
  const yearOn = new Date(Date.now() + 365 * 24 * 3600 * 1000).getFullYear();
  await text(b.step(1), 'Вход действует до', 'until when the sign-in holds', { contains: true });
  await text(b.step(1), String(yearOn), 'a year on', { contains: true });
  await text(b.stepNum(1), '✓', 'step 1 ticked');
  await text(b.button('Войти заново или сменить аккаунт'), 'Войти заново или сменить аккаунт', 'sign in again');
  const [entries, here] = await page.evaluate(() => [history.length, location.href]);
  check(!here.includes(env('TOKEN')) && !here.includes('access_token'), 'token in the address bar');
  // Walk back through every entry of this tab: none holds the token.
  for (let i = 1; i < entries; i++) {
    await page.goBack();
    const url = page.url();
    note(`history: ${url}`);
    check(!url.includes(env('TOKEN')) && !url.includes('access_token'), `token in the history: ${url}`);
    check(new URL(url).origin === origin || url === 'about:blank', `history left the window: ${url}`);
  }
  await page.goto(origin + '/');

  // The link overlay.
  const overlay = page.locator('#link-overlay');
  check(await overlay.isHidden(), 'the link overlay starts hidden');
  await page.getByRole('button', { name: 'Открыть в другом браузере', exact: true }).click();
  await overlay.waitFor();
  await text(overlay.getByRole('heading'), 'Другой браузер', 'overlay heading');
  const field = overlay.locator('input');
  same(await field.inputValue(), address, 'the link');
  check(await field.evaluate((f) => f.readOnly), 'the link field is read-only');
  await text(overlay, 'Ссылка работает только на этом компьютере и только пока программа открыта. Никому её не пересылайте.', 'warning', {
    contains: true,
  });
  const copy = overlay.getByRole('button', { name: 'Скопировать ссылку', exact: true });
  await copy.click();
  await text(overlay.getByRole('button', { name: 'Скопировано', exact: true }), 'Скопировано', 'copied');
  same(await page.evaluate(() => navigator.clipboard.readText()), address, 'the clipboard');
  await overlay.getByRole('button', { name: 'Закрыть', exact: true }).click();
  await until(() => overlay.isHidden(), 'the overlay hides');
  same(await field.inputValue(), '', 'the field is emptied');

  // A second account, signed in the fallback way, then removed.
  await page.getByRole('button', { name: 'Добавить ещё один аккаунт Яндекса', exact: true }).click();
  const c = card(page, 'stashwell-2');
  await text(c.heading, 'Новый аккаунт', 'second account');
  same(await page.locator('section.card').count(), 2, 'two cards');
  let fallback = c.details('Запасной способ: токен и пароль приложения');
  await openDetails(fallback);
  await fallback.getByLabel('Логин целиком, например', { exact: false }).fill(login);
  await fallback.getByLabel('Пароль приложения «Почта»').fill('not-the-password');
  page.expectStatus('/api/mail-password');
  await fallback.getByRole('button', { name: 'Проверить почту', exact: true }).click();
  await until(async () => (await c.msg('signin').getAttribute('class'))?.split(' ').includes('error'), 'a refused password is an error');
  check((await c.msg('signin').innerText()).trim() !== '', 'the error has a text');
  await fallback.getByLabel('Пароль приложения «Почта»').fill(env('MAIL_PASSWORD'));
  await fallback.getByRole('button', { name: 'Проверить почту', exact: true }).click();
  await text(c.heading, login, 'signed in with the mail password');
  await text(c.step(1), 'Почта: доступна', 'mail reachable by password', { contains: true });
  await text(c.step(1), 'Диск: нет доступа', 'no Disk yet', { contains: true });

  fallback = c.details('Запасной способ: токен и пароль приложения');
  await openDetails(fallback);
  await fallback.getByLabel('Токен Яндекса (для Диска)').fill(env('TOKEN'));
  await fallback.getByRole('button', { name: 'Проверить токен', exact: true }).click();
  await text(c.step(1), 'Диск: доступен', 'Disk reachable by token', { contains: true });

  const questions = [];
  page.on('dialog', (d) => {
    questions.push(d.message());
    return questions.length === 1 ? d.dismiss() : d.accept();
  });
  await c.button('Убрать').click();
  await until(() => questions.length === 1, 'the removal asks');
  same(
    questions[0],
    'Убрать этот аккаунт из программы? Настройки на этом компьютере будут удалены. Копия в бакете останется.',
    'the removal question',
  );
  await until(async () => (await page.locator('section.card').count()) === 2, 'declined: both cards stay');
  await c.button('Убрать').click();
  await until(async () => (await page.locator('section.card').count()) === 1, 'the second card goes');
  await text(card(page, 'stashwell').heading, login, 'the first account stays');
});
