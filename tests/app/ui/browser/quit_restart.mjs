// Closing the program from the page while a copy runs (declined, then accepted) and with
// nothing running; typed text, its focus and an open section surviving ten polls; a page left
// open while the program was started anew turning into the closed overlay at its next poll.
import { ask, card, check, env, openDetails, same, scenario, stateCalls, text, until } from './lib.mjs';

const closedTitle = 'Программа закрыта';
const closedText = 'Чтобы продолжить, откройте её ещё раз двойным щелчком.';

async function closedOverlay(page, what) {
  const overlay = page.locator('#closed-overlay');
  await until(() => overlay.isVisible(), `${what}: the closed overlay`);
  await text(overlay, closedTitle, `${what}: its title`, { contains: true });
  await text(overlay, closedText, `${what}: its text`, { contains: true });
}

await scenario(async (open) => {
  // A copy runs (the Disk held); closing asks first.
  const page = await open();
  await page.goto(env('STASHWELL_PAGE'));
  const a = card(page, 'stashwell');
  await text(a.heading, env('LOGIN'), 'signed in');
  await ask('hold', 'on');
  await a.button('Начать копию').click();
  await a.button('Остановить').waitFor();

  const questions = [];
  let answer = 'dismiss';
  page.on('dialog', (d) => {
    questions.push(d.message());
    return answer === 'accept' ? d.accept() : d.dismiss();
  });
  const calls = stateCalls(page);
  const quit = page.getByRole('button', { name: 'Закрыть программу', exact: true });
  await quit.click();
  await until(() => questions.length === 1, 'closing asks while a copy runs');
  same(questions[0], 'Идёт копия. Закрыть программу? Копия прервётся и продолжится при следующем запуске.', 'the question');
  const n = calls.count();
  await until(() => calls.count() >= n + 2, 'declined: the page keeps polling');
  check(await page.locator('#closed-overlay').isHidden(), 'declined: no overlay');
  same(await ask('alive'), 'yes', 'declined: the program runs on');

  answer = 'accept';
  await quit.click();
  await until(() => questions.length === 2, 'asked again');
  await closedOverlay(page, 'accepted');
  await ask('hold', 'off');
  same(await ask('exit'), '0', 'the program ends');

  // Started again: typed text survives ten polls.
  const second = await ask('restart');
  const b = await open({ clock: true });
  await b.goto(second);
  const c = card(b, 'stashwell');
  await text(c.heading, env('LOGIN'), 'signed in after the restart');
  const own = c.details('Своё приложение Яндекса');
  await openDetails(own);
  const field = own.getByLabel('ClientID вашего приложения');
  await field.fill('набираю ещё');
  // Time stops on the page's own clock, a little ahead of where it is.
  await until(async () => {
    await b.clock.pauseAt((await b.evaluate(() => Date.now())) + 500);
    return true;
  }, 'the page clock stops');
  const polls = stateCalls(b);
  for (let i = 1; i <= 10; i++) {
    await b.clock.runFor(1000);
    await until(() => polls.count() >= i, `poll ${i}`);
  }
  same(await field.inputValue(), 'набираю ещё', 'typed text after ten polls');
  check(await field.evaluate((f) => document.activeElement === f), 'the field keeps the focus');
  check(await own.evaluate((d) => d.open), 'the section stays open');

  // The program is started anew meanwhile: this page's next poll is refused.
  const third = await ask('restart');
  b.expectStatus('/api/state', 403);
  await b.clock.runFor(1000);
  await closedOverlay(b, 'an old page');

  // Nothing runs: closing asks nothing.
  const d = await open();
  d.on('dialog', (x) => {
    questions.push(x.message());
    return x.dismiss();
  });
  await d.goto(third);
  await text(card(d, 'stashwell').heading, env('LOGIN'), 'signed in in the third start');
  await d.getByRole('button', { name: 'Закрыть программу', exact: true }).click();
  await closedOverlay(d, 'nothing running');
  same(questions.length, 2, 'no question without a copy');
  same(await ask('exit'), '0', 'the third start ends');
});
